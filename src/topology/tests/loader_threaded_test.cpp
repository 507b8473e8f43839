/*
 * Checks how Topology::load and start_nodes handle node threads, using LiveNodes, which serve each
 * node on a real thread and record every message as text. The first test makes the third node's
 * level unparsable. It then checks that the two nodes already started were sent StopNode, joined,
 * logged and dropped, with their end texts appended to the error. The second test loads only the
 * two good nodes, then stops each through its own channel and joins it.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stand_in.hpp"
#include "topology/topology.hpp"

namespace rift::topology {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace loader_threaded_test {

namespace {

namespace rt = rift_foundation::runtime;
using testing::LogCapture;
using testing::TempFile;

// Stand-in nodes on threads of their own: each records what it is sent
// until StopNode or a closed channel, then ends with `result`.
class LiveNodes {
 public:
  // One record per spawned node, at the index add returned for it; the node's thread writes it
  // under mutex_.
  struct Record {
    std::string name;
    std::vector<std::string> sent;
    bool ended = false;
  };

  // Each call of the returned SpawnNode adds a record and starts a thread that serves the node's
  // inbox, marks the record ended and returns result, so every node ends with the same value.
  SpawnNode spawner(NodeThreadResult result = std::nullopt) {
    return [this, result](NodeThreadParams params) {
      const std::size_t index = add(params.name);
      // The receiver is moved into a shared_ptr captured by the body, so the body owns the inbox
      // for as long as it runs.
      return NodeThread::start([this, index, result, inbox = std::make_shared<rt::Receiver<FromTopologyIPCMessage>>(
                                                          std::move(params.from_topology))]() mutable {
        serve(index, *inbox);
        // records_ is indexed again under the lock instead of through a held reference, because
        // add may reallocate the vector while other nodes start.
        std::lock_guard lock(mutex_);
        records_[index].ended = true;
        return result;
      });
    };
  }

  // A copy taken under the lock, so callers can read it while node threads still write.
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::size_t add(const std::string& name) {
    std::lock_guard lock(mutex_);
    records_.push_back(Record{name, {}, false});
    return records_.size() - 1;
  }

  // Level-triggered polling wakes the thread while the inbox holds messages, and each wakeup
  // drains it with try_recv. A failed ASSERT returns from serve early, and the record is still
  // marked ended.
  void serve(std::size_t index, rt::Receiver<FromTopologyIPCMessage>& inbox) {
    auto poll = rt::Poll::create();
    ASSERT_TRUE(poll.ok());
    ASSERT_TRUE(poll->register_(inbox, rt::Token{1}, rt::Interest::read(), rt::PollOpt::level_triggered()).ok());
    rt::Events events(4);
    std::map<int32_t, std::string> links;
    for (;;) {
      ASSERT_TRUE(poll->poll(events).ok());
      for (;;) {
        auto m = inbox.try_recv();
        if (!m.ok()) {
          // A disconnected inbox ends the node as StopNode does; any other failure only means the
          // inbox is empty for now.
          if (m.error() == rift_foundation::RecvFailure::Disconnected) return;
          break;
        }
        const std::string text = testing::describe(*m, links);
        {
          std::lock_guard lock(mutex_);
          records_[index].sent.push_back(text);
        }
        if (text == "StopNode") return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Record> records_;
};

// n1 has level leaf and one interface, n2 has level 1 and an empty prefix list, and n3's level
// spine is what start_nodes rejects.
const std::string FILE_TEXT =
    "const: {lie_mcast_address: 224.0.1.150}\n"
    "shards:\n"
    "  - id: 0\n"
    "    nodes:\n"
    "      - {name: n1, systemid: 1, level: leaf, interfaces: "
    "[{name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003}]}\n"
    "      - {name: n2, systemid: 2, level: 1, v4prefixes: [], interfaces: []}\n"
    "      - {name: n3, systemid: 3, level: spine, interfaces: []}\n";

TEST(TopologyLoaderThreaded, BadThirdNodeStopsAndJoinsTheTwoStartedBefore) {
  LogCapture log;
  LiveNodes nodes;
  TempFile file(FILE_TEXT);
  auto topology = Topology::load(log.logger(), file.path(), {});
  ASSERT_TRUE(topology.ok()) << topology.error();
  auto result = topology->start_nodes(nodes.spawner("node stand-in exited with NormalExit"));
  ASSERT_FALSE(result.ok());
  // The parse error comes first, then one end text for each of n1 and n2.
  EXPECT_EQ(result.error(),
            "cannot parse level value spine\n"
            "node stand-in exited with NormalExit\n"
            "node stand-in exited with NormalExit");

  // Joined before the load returned: every stand-in has ended.
  const auto records = nodes.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "n1");
  EXPECT_EQ(records[0].sent,
            (std::vector<std::string>{"StartNode n1 level None systemid 1 flood_reduction true leaf LEAF_ONLY",
                                      "CreatePeering if_a->127.0.0.1:20001 link L1", "StartPeering L1",
                                      "StopNode"}));
  EXPECT_EQ(records[1].sent,
            (std::vector<std::string>{"StartNode n2 level 1 systemid 2 flood_reduction true leaf None",
                                      "Prefixes [] install true", "StopNode"}));
  for (const auto& r : records) EXPECT_TRUE(r.ended) << r.name;
  EXPECT_TRUE(log.contains("ERRO Node n1 exited with node stand-in exited with NormalExit "));
  EXPECT_TRUE(log.contains("ERRO Node n2 exited with node stand-in exited with NormalExit "));
  EXPECT_TRUE(topology->nodes().empty());
}

TEST(TopologyLoaderThreaded, StartedNodesRunUntilTheirOwnerStopsThem) {
  LogCapture log;
  LiveNodes nodes;
  // Cutting the text at n3's line leaves only the two good nodes.
  TempFile file(FILE_TEXT.substr(0, FILE_TEXT.find("      - {name: n3")));
  auto topology = Topology::load(log.logger(), file.path(), {});
  ASSERT_TRUE(topology.ok()) << topology.error();
  ASSERT_TRUE(topology->start_nodes(nodes.spawner()).ok());
  ASSERT_EQ(topology->nodes().size(), 2u);
  // The test takes the owner's place and stops each node through its own channel before joining
  // it.
  for (auto& [id, node] : topology->nodes()) {
    ASSERT_TRUE(node.to_node.send(FromTopologyIPCMessage(rift_foundation::ipc::Configure(
                                      rift_foundation::ipc::Configure::StopNode{})))
                    .ok());
  }
  // spawner() was given no result, so each join yields nullopt.
  for (auto& [id, node] : topology->nodes()) EXPECT_EQ(node.thread.join(), std::nullopt);
  for (const auto& r : nodes.records()) {
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.sent.back(), "StopNode");
  }
}

}  // namespace
}  // namespace rift::topology

}  // namespace loader_threaded_test
