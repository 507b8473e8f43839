/*
 * Runs Topology::run on its own thread against RecordingNodes. The test acts as the runner on both
 * runner channels and, when use_cli is set, as the console through ConsoleStandIn. Each test
 * drives the loop with runner requests or typed console lines, ends it through finish, and
 * compares what each node was sent with the load's messages, the expected extras and a final
 * StopNode. Other tests cover TIE dump collection, a dump delivered after a quit typed early, and
 * loop errors when the console or a node's channel goes away.
 */
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/runner_support.hpp"
#include "support/stand_in.hpp"
#include "topology/peering.hpp"
#include "topology/topology.hpp"

namespace rift::topology {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace loop_threaded_test {

namespace {

namespace rt = rift_foundation::runtime;
using testing::ConsoleStandIn;
using testing::LogCapture;
using testing::RecordingNodes;
using testing::SyncedOut;
using testing::TempFile;
using Client = FromTopologyClientIPCMessage;
using rift_foundation::ties::CompassDirection;
using Lines = std::vector<std::string>;

// n1 has two interfaces, n2 one; stand-ins never bind the ports.
const std::string FILE_TEXT =
    "const: {lie_mcast_address: 224.0.1.150}\n"
    "shards:\n"
    "  - id: 0\n"
    "    nodes:\n"
    "      - {name: n1, systemid: 1, level: 0, interfaces: [\n"
    "           {name: if_a, flood_server_port: 20001, tx_lie_port: 20002, rx_lie_port: 20003},\n"
    "           {name: if_c, flood_server_port: 20005, tx_lie_port: 20006, rx_lie_port: 20007}]}\n"
    "      - {name: n2, systemid: 2, level: 1, interfaces: [\n"
    "           {name: if_b, flood_server_port: 20004, tx_lie_port: 20003, rx_lie_port: 20002}]}\n";

// What the load sends n1: StartNode, then a create and a start for each of its two interfaces,
// labelled L1 and L2 in order.
const Lines LOADED_N1 = {"StartNode n1 level 0 systemid 1 flood_reduction true leaf None",
                         "CreatePeering if_a->127.0.0.1:20001 link L1", "StartPeering L1",
                         "CreatePeering if_c->127.0.0.1:20005 link L2", "StartPeering L2"};
const Lines LOADED_N2 = {"StartNode n2 level 1 systemid 2 flood_reduction true leaf None",
                         "CreatePeering if_b->127.0.0.1:20004 link L1", "StartPeering L1"};

TopologyOptions with_console() {
  TopologyOptions options;
  options.use_cli = true;
  return options;
}

// a is taken by value, so the caller's list is left unchanged.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The topology's loop on a thread of its own with stand-in nodes that end
// at once but keep their channels; the test takes the runner's place on
// the two runner channels and, with use_cli, the console's.
class LoopRun {
 public:
  // The test keeps the sending end of the client channel and the receiving end of the runner
  // channel; the loop thread gets the other two ends in its RunnerLink. EXPECT is used instead of
  // ASSERT because a constructor cannot return early.
  explicit LoopRun(TopologyOptions options = {}) : file_(FILE_TEXT) {
    auto to_runner = rt::channel<FromTopologyIPCMessage>();
    auto to_topology = rt::channel<Client>();
    EXPECT_TRUE(to_runner.ok() && to_topology.ok());
    client_tx_.emplace(std::move(to_topology->first));
    main_rx_.emplace(std::move(to_runner->second));
    auto loaded = Topology::load(log.logger(), file_.path(), options);
    EXPECT_TRUE(loaded.ok());
    topology_.emplace(std::move(loaded).value());
    // The thread starts only after topology_ is set; it writes result_, which is read only after
    // the join in finish.
    thread_ = std::thread(
        [this, link = RunnerLink{std::move(to_topology->second), std::move(to_runner->first)}]() mutable {
          result_ = topology_->run(nodes.spawner(), std::move(link), console.console(), output_);
        });
  }
  ~LoopRun() {
    // Quitting and joining here keeps a test that never called finish from destroying a joinable
    // std::thread, which would terminate the program.
    if (thread_.joinable()) (void)finish();
  }

  void send(Client message) { EXPECT_TRUE(client_tx_->send(std::move(message)).ok()); }

  // Quits (through the console with use_cli), waits for the loop's end and
  // gives its result.
  Result<void, std::string> finish(bool quit = true) {
    // With use_cli the quit is typed into the console, otherwise it is sent as Client::Quit on the
    // runner channel; tests pass false when the loop ends by itself or quit was already typed.
    if (quit) {
      if (topology_->options().use_cli) EXPECT_TRUE(console.type("quit\n"));
      else send(Client::Quit{});
    }
    thread_.join();
    return std::move(result_);
  }

  // After finish: the messages node i was sent, in order.
  Lines sent(std::size_t i) { return nodes.sent(i); }

  // A stand-in's answer to a SnapLSDB, on its NODE channel. Call only after
  // the log shows the loop running: the stand-ins are started by then.
  void answer(std::size_t node, CompassDirection direction) {
    // The answer is an LSDBSnap with the given direction and no TIEs, sent where that node would
    // send it.
    EXPECT_TRUE(nodes.nodes.at(node).params.to_topology.send(FromNodeIPCMessage::LSDBSnap{direction, {}}).ok());
  }

  std::optional<FromTopologyIPCMessage> to_runner() {
    // Non-blocking: nullopt when nothing is waiting.
    auto m = main_rx_->try_recv();
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
  }

  LogCapture log;
  RecordingNodes nodes;
  ConsoleStandIn console;
  SyncedOut out;

 private:
  TempFile file_;
  // out is declared before output_, so its stream exists when output_ is built from it.
  Output output_{out.stream()};
  std::optional<rt::Sender<Client>> client_tx_;
  std::optional<rt::Receiver<FromTopologyIPCMessage>> main_rx_;
  std::optional<Topology> topology_;
  std::thread thread_;
  // Holds an error until the loop returns, so a loop that never wrote its result is not read as
  // success.
  Result<void, std::string> result_ = rift_foundation::err(std::string("not run"));
};

// ---- the runner's requests -------------------------------------------------------

struct ClientCase {
  const char* what;
  std::vector<Client> requests;
  Lines n1;  // after the load's messages, before StopNode
  Lines n2;
  // Substrings the log must hold; not_logged lists those it must not hold.
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;
};

TEST(TopologyLoop, ClientRequestsReachTheInterfacesTheyName) {
  // A request's first field is a system id and its second an interface prefix. An empty prefix
  // names every interface of the node, and a destroyed link is created again as L1. In the last
  // case nothing answers, so the first SnapLSDB goes to both nodes in both directions and the
  // second is refused while it is collected.
  const std::vector<ClientCase> cases = {
      {"empty prefix: every interface of the node",
       {Client::CreateAndStartPeerings{1, ""}},
       {"CreatePeering if_a->127.0.0.1:20001 link L1", "StartPeering L1",
        "CreatePeering if_c->127.0.0.1:20005 link L2", "StartPeering L2"},
       {},
       {"INFO starting node n1: if_a->127.0.0.1:20001", "INFO starting node n1: if_c->127.0.0.1:20005"},
       {}},
      {"unmatched prefix: nothing sent, nothing logged", {Client::CreateAndStartPeerings{1, "zz"}}, {}, {}, {},
       {"starting node"}},
      {"destroy then create: the same link id",
       {Client::DestroyPeerings{1, "if_a"}, Client::CreateAndStartPeerings{1, "if_a"}},
       {"DestroyPeering L1", "CreatePeering if_a->127.0.0.1:20001 link L1", "StartPeering L1"},
       {},
       {"INFO destroy peering n1: if_a->127.0.0.1:20001", "INFO starting node n1: if_a->127.0.0.1:20001"},
       {"starting node n1: if_c"}},
      {"selected by system id", {Client::DestroyPeerings{2, ""}}, {}, {"DestroyPeering L1"}, {}, {}},
      {"a system id of no node", {Client::DestroyPeerings{9, ""}}, {}, {}, {}, {"destroy peering"}},
      {"a dump of one node is refused", {Client::SnapLSDB{1}}, {}, {}, {"WARN TIE dump of node 1 refused"}, {}},
      {"a dump while one is collected is refused",
       {Client::SnapLSDB{}, Client::SnapLSDB{}},
       {"SnapLSDB North", "SnapLSDB South"},
       {"SnapLSDB North", "SnapLSDB South"},
       {"WARN a TIE dump is being collected"},
       {}},
  };
  // Each case gets a fresh loop, so no state carries from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRun run;
    for (const auto& r : c.requests) run.send(r);
    auto result = run.finish();
    EXPECT_TRUE(result.ok()) << result.error();
    // Each node gets exactly the load's messages, the case's extras and the StopNode sent when the
    // loop quits.
    EXPECT_EQ(run.sent(0), concat(concat(LOADED_N1, c.n1), {"StopNode"}));
    EXPECT_EQ(run.sent(1), concat(concat(LOADED_N2, c.n2), {"StopNode"}));
    for (const auto& part : c.logged) EXPECT_TRUE(run.log.contains(part)) << part;
    for (const auto& part : c.not_logged) EXPECT_FALSE(run.log.contains(part)) << part;
    EXPECT_TRUE(run.log.contains("INFO topology quitting and joining nodes"));
    // No case completes a dump, so nothing ever reaches the runner.
    EXPECT_FALSE(run.to_runner().has_value());
  }
}

TEST(TopologyLoop, CompletedDumpGoesToTheRunnerAndTheNextIsServed) {
  // Answers for the stand-ins, which keep their NODE channels' sending ends.
  LoopRun run;
  run.send(Client::SnapLSDB{});
  // Waiting for the loop to log the request ensures the nodes exist and the collection has begun
  // before any answer is sent.
  ASSERT_TRUE(testing::eventually([&] { return run.log.contains("rcvd SnapLSDB from client"); }));
  // Each node answers both directions, four answers in all, which completes the dump.
  for (std::size_t node : {0, 1}) {
    run.answer(node, CompassDirection::North);
    run.answer(node, CompassDirection::South);
  }
  std::optional<FromTopologyIPCMessage> dump;
  ASSERT_TRUE(testing::eventually([&] { return (dump = run.to_runner()).has_value(); }));
  const auto* snap = dump->get<FromTopologyIPCMessage::LSDBSnap>();
  ASSERT_NE(snap, nullptr);
  // One snapshot per node and direction, 2 × 2 = 4, beginning with n1's system id 1 and ending
  // with n2's 2.
  ASSERT_EQ(snap->snaps.size(), 4u);
  EXPECT_EQ(std::get<0>(snap->snaps[0]), 1u);
  EXPECT_EQ(std::get<0>(snap->snaps[3]), 2u);

  // A dump asked for after the first has completed is accepted, so no warning is logged and n1 is
  // asked twice.
  run.send(Client::SnapLSDB{});
  auto result = run.finish();
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(run.log.contains("WARN a TIE dump is being collected"));
  EXPECT_EQ(run.sent(0), concat(LOADED_N1, {"SnapLSDB North", "SnapLSDB South", "SnapLSDB North",
                                             "SnapLSDB South", "StopNode"}));
}

// ---- the console's commands ------------------------------------------------------

struct ConsoleCase {
  const char* what;
  std::vector<std::string> lines;
  Lines n1;  // after the load's messages, before StopNode
  Lines n2;
  std::string printed;  // a regular expression, S<hex> standing for an id
  std::vector<std::string> logged;
};

TEST(TopologyLoop, ConsoleCommandsActOnTheNodesAndInterfacesTheyName) {
  const std::string ID = "S[0-9a-f]+";
  // Node names match by prefix. A quoted interface name in show must match as a whole, so "if_"
  // shows no interfaces, while bfd's interface prefix if_ names all three. sleep 1 logs 1000000
  // ns, so its argument is taken as milliseconds.
  const std::vector<ConsoleCase> cases = {
      {"every interface of every node",
       {"show node * interface *\n"},
       {},
       {},
       "node: n1 on " + ID + "\n  if_a->127\\.0\\.0\\.1:20001 on id " + ID + "\n  if_c->127\\.0\\.0\\.1:20005 on id " +
           ID + "\nnode: n2 on " + ID + "\n  if_b->127\\.0\\.0\\.1:20004 on id " + ID + "\n",
       {}},
      {"a quoted interface name matches exactly",
       {"show node * interface \"if_a->127.0.0.1:20001\"\n", "show node * interface \"if_\"\n"},
       {},
       {},
       "node: n1 on " + ID + "\n  if_a->127\\.0\\.0\\.1:20001 on id " + ID + "\nnode: n2 on " + ID +
           "\nnode: n1 on " + ID + "\nnode: n2 on " + ID + "\n",
       {}},
      {"a node name matches by prefix", {"show node \"n2\" interface *\n"}, {}, {},
       "node: n2 on " + ID + "\n  if_b->127\\.0\\.0\\.1:20004 on id " + ID + "\n", {}},
      {"a dump of no node", {"show node \"x\" lsdb\n"}, {}, {}, "", {"WARN no such nodes"}},
      {"bfd down on every node the prefix names",
       {"bfd down node \"n\" interface \"if_\"\n"},
       {"StopPeering L1", "StopPeering L2"},
       {"StopPeering L1"},
       "",
       {"INFO stopping interface n1 if_a->127.0.0.1:20001 at SystemTime { tv_sec: ",
        "INFO stopping interface n1 if_c->127.0.0.1:20005 at ", "INFO stopping interface n2 if_b->127.0.0.1:20004 at "}},
      {"bfd up on the interfaces the prefix names",
       {"bfd up node \"n1\" interface \"if_c\"\n"},
       {"StartPeering L2"},
       {},
       "",
       {"INFO start interface n1 if_c->127.0.0.1:20005 at SystemTime { tv_sec: "}},
      {"a sleep blocks the loop and goes on", {"sleep 1\n"}, {}, {}, "",
       {"INFO sleeping for Duration { secs: 0, nanos: 1000000 }"}},
      // None of these has anything to do.
      {"commands that do nothing",
       {"show node * interface \n", "show node * routes\n", "show node \"n1\" nexthops\n", "stats node * \n",
        "stats node * rib,*,rib\n", "stats node \"n\" flood-reduction,spf,LSDB,ztp \n", "stats node * interface * \n",
        "stats node * interface \"i\" lie,flood,*,lie\n", "help\n"},
       {},
       {},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRun run(with_console());
    for (const auto& line : c.lines) ASSERT_TRUE(run.console.type(line)) << line;
    auto result = run.finish();
    EXPECT_TRUE(result.ok()) << result.error();
    // regex_match must match the whole output, so an empty pattern requires that nothing was
    // printed.
    EXPECT_TRUE(std::regex_match(run.out.text(), std::regex(c.printed))) << run.out.text();
    EXPECT_EQ(run.sent(0), concat(concat(LOADED_N1, c.n1), {"StopNode"}));
    EXPECT_EQ(run.sent(1), concat(concat(LOADED_N2, c.n2), {"StopNode"}));
    for (const auto& part : c.logged) EXPECT_TRUE(run.log.contains(part)) << part;
    EXPECT_FALSE(run.log.contains("ERRO"));
    // The runner's channel is not read with the console.
    EXPECT_FALSE(run.to_runner().has_value());
  }
}

TEST(TopologyLoop, ConsoleQuitTypedRightAfterShowLsdbStillDeliversTheDump) {
  LoopRun run(with_console());
  // quit is typed before any node answers, so the loop must finish the open dump before it ends.
  ASSERT_TRUE(run.console.type("show node \"n1\" lsdb\n"));
  ASSERT_TRUE(run.console.type("quit\n"));
  ASSERT_TRUE(testing::eventually([&] { return run.log.contains("INFO quit: finishing the TIE dump first"); }));
  // Answers in the reverse order of the requests still complete the dump.
  run.answer(0, CompassDirection::South);
  run.answer(0, CompassDirection::North);
  // quit was already typed, so finish only joins.
  auto result = run.finish(/*quit=*/false);
  EXPECT_TRUE(result.ok()) << result.error();
  auto dump = run.to_runner();
  ASSERT_TRUE(dump.has_value());
  const auto* snap = dump->get<FromTopologyIPCMessage::LSDBSnap>();
  ASSERT_NE(snap, nullptr);
  // Two snapshots, both from system id 1, since only n1 was named.
  ASSERT_EQ(snap->snaps.size(), 2u);
  EXPECT_EQ(std::get<0>(snap->snaps[0]), 1u);
  EXPECT_EQ(std::get<0>(snap->snaps[1]), 1u);
  EXPECT_FALSE(run.log.contains("dropped"));
  // Only the node named was asked.
  EXPECT_EQ(run.sent(0), concat(LOADED_N1, {"SnapLSDB North", "SnapLSDB South", "StopNode"}));
  EXPECT_EQ(run.sent(1), concat(LOADED_N2, {"StopNode"}));
}

TEST(TopologyLoop, ConsoleThatEndsWithoutQuitIsALoopError) {
  LoopRun run(with_console());
  ASSERT_TRUE(run.console.type("show node * routes\n"));
  // Closing the console without quit makes the loop's read fail with Disconnected, and the loop
  // ends with an error.
  run.console.close();
  auto result = run.finish(/*quit=*/false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "topology loop ended with ChannelRecvError(Disconnected)");
  EXPECT_TRUE(run.log.contains("ERRO ChannelRecvError(Disconnected)"));
  // The nodes are stopped all the same.
  EXPECT_EQ(run.sent(0), concat(LOADED_N1, {"StopNode"}));
}

TEST(TopologyLoop, ConsoleWaitingForALineEndsWhenTheLoopEndsByAFailure) {
  LoopRun run(with_console());
  ASSERT_TRUE(run.console.type("show node * routes\n"));
  {
    // n1 goes away: the loop ends with an error while the console waits.
    auto gone = std::move(run.nodes.nodes.at(0).params.to_topology);
  }
  auto result = run.finish(/*quit=*/false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "topology loop ended with ChannelRecvError(Disconnected)");
  // The console, blocked waiting for a line, is stopped when the loop ends.
  EXPECT_TRUE(run.console.stopped());
}

TEST(TopologyLoop, NodeThatEndsStopsTheLoopAndItsTextIsTheResult) {
  LogCapture log;
  TempFile file(FILE_TEXT);
  auto to_runner = rt::channel<FromTopologyIPCMessage>();
  auto to_topology = rt::channel<Client>();
  ASSERT_TRUE(to_runner.ok() && to_topology.ok());
  auto topology = Topology::load(log.logger(), file.path(), {});
  ASSERT_TRUE(topology.ok());
  // Every stand-in ends at once with a text and lets its channels go.
  SpawnNode failing = [](NodeThreadParams params) {
    // The params are held in a shared_ptr and reset inside the thread, so each node's channels
    // close as its thread runs, before it returns its text.
    return NodeThread::start([name = params.name, p = std::make_shared<NodeThreadParams>(std::move(params))]() mutable {
      p.reset();
      return NodeThreadResult("node " + name + " exited with boom");
    });
  };
  SyncedOut out;
  Output output(out.stream());
  // The console argument does nothing, since use_cli is off.
  auto result = topology->run(failing, RunnerLink{std::move(to_topology->second), std::move(to_runner->first)},
                              [](auto, int) {}, output);
  ASSERT_FALSE(result.ok());
  // Either the load saw the node go, or the loop did.
  EXPECT_NE(result.error().find("node n1 exited with boom"), std::string::npos) << result.error();
  EXPECT_TRUE(log.contains("ERRO Node n1 exited with node n1 exited with boom "));
}

}  // namespace
}  // namespace rift::topology

}  // namespace loop_threaded_test
