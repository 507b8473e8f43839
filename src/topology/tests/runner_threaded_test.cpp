// The runner with real nodes meeting over loopback: runs that end normally,
// the dump on quit, failures that end a run early, and the console driving
// a running fabric. Real time only here, with generous deadlines.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/runner_support.hpp"
#include "support/stand_in.hpp"
#include "support/thrift_clients.hpp"
#include "topology/runner.hpp"

namespace rift::topology {
namespace {

namespace rt = rift_foundation::runtime;
using namespace std::chrono_literals;
using testing::ConsoleStandIn;
using testing::eventually;
using testing::LogCapture;
using testing::RecordingNodes;
using testing::SyncedOut;
using testing::TempFile;
using testing::TwoNodes;
using Clock = std::chrono::steady_clock;

// Real nodes log much at debug level; these tests read info and above.
LogCapture info_log() { return LogCapture({}, rt::Level::Info); }

// runtime_secs is how long the run lasts; dump_wait bounds the wait for a dump on quit and is 30 s
// unless given.
RunnerOptions runner_options(uint64_t runtime_secs, bool dump_on_quit = false,
                             std::chrono::milliseconds dump_wait = 30s) {
  RunnerOptions options;
  options.runtime_secs = runtime_secs;
  options.dump_on_quit = dump_on_quit;
  options.dump_wait = dump_wait;
  return options;
}

// One block of a printed dump.
struct Block {
  uint64_t node = 0;
  // South or North; keys holds each TIE line of the block without its trailing comma.
  std::string direction;
  std::vector<std::string> keys;
};

// The printed dump as blocks; the whole text must be blocks in the dump's
// exact form.
std::vector<Block> parse_dump(const std::string& text) {
  // A block is a header line, the node number, the direction and either [] or a bracketed list of
  // lines indented by eight spaces, each part on its own line.
  static const std::regex block(
      "Topology \\(holding node,TIEs\\)\n\\(\n    (\\d+),\n    (South|North),\n"
      "    (\\[\\]|\\[\n(?:        [^\n]*\n)+    \\])\n\\)\n");
  std::vector<Block> blocks;
  auto at = text.cbegin();
  std::smatch m;
  while (at != text.cend()) {
    // match_continuous anchors each match at `at`, so any text before, between or after blocks
    // fails the parse.
    if (!std::regex_search(at, text.cend(), m, block, std::regex_constants::match_continuous)) {
      ADD_FAILURE() << "not a dump block at: " << std::string(at, text.cend());
      return blocks;
    }
    Block b{std::stoull(m[1].str()), m[2].str(), {}};
    const std::string list = m[3].str();
    // The lines between "[" and "    ]".
    for (std::size_t start = list.find('\n'); start != std::string::npos;) {
      const std::size_t end = list.find('\n', start + 1);
      if (end == std::string::npos) break;
      b.keys.push_back(list.substr(start + 1, end - start - 1));
      start = end;
    }
    for (std::size_t i = 0; i < b.keys.size(); ++i) {
      // Every key but the last must end with a comma, which is stripped before the prefix check.
      const bool comma = b.keys[i].ends_with(",");
      EXPECT_EQ(comma, i + 1 < b.keys.size()) << b.keys[i];
      if (comma) b.keys[i].pop_back();
      EXPECT_TRUE(b.keys[i].starts_with("        Key+Life: ")) << b.keys[i];
    }
    blocks.push_back(std::move(b));
    // The next block must start exactly where this match ended.
    at = m[0].second;
  }
  return blocks;
}

bool holds_own_node_tie(const Block& b) {
  // For node 101 in a South block, this is the key prefix for South/101 with the node TIE type,
  // whatever follows it.
  const std::string own = fmt::format("        Key+Life: {}/{}/InternalTIETypeType(NODETIETYPE)/", b.direction, b.node);
  for (const auto& k : b.keys) {
    if (k.starts_with(own)) return true;
  }
  return false;
}

// What a node's state service says of its one link.
enum class Link { Up, Down, NoAnswer };

// Asks the node's state service for its server instance id and then for the status of every link.
// Up needs an up link whose neighbour originator is `neighbour`, and any exception, such as no
// service answering, gives NoAnswer.
Link link_of(uint16_t state_port, int64_t neighbour) {
  try {
    rift_node_test::StateConnection state(state_port);
    const int64_t serverid = state->get_server_instance();
    state_idl::LinksStatusResult r;
    state->get_links_status(r, serverid, state_idl::LinkIDSelection{});
    for (const auto& [id, status] : r.result) {
      if (status.up && status.__isset.neighbor && status.neighbor.originator == neighbour) return Link::Up;
    }
    return Link::Down;
  } catch (const std::exception&) {
    return Link::NoAnswer;
  }
}

bool both_links(const TwoNodes& f, Link want) {
  // The node on state_1 must see 102 as its neighbour and the node on state_2 must see 101.
  return link_of(f.state_1, 102) == want && link_of(f.state_2, 101) == want;
}

// ---- runs without console --------------------------------------------------------

TEST(TopologyRunner, TwoNodesRunTheirTimeAndEndNormallyPrintingNothing) {
  const TwoNodes f;
  TempFile file(f.file());
  LogCapture log = info_log();
  SyncedOut out;
  // A 3 s run with no dump; nullopt means the run ended without a failure.
  auto result = run_topology(log.logger(), file.path(), {}, runner_options(3), out.stream());
  EXPECT_EQ(result, std::nullopt) << *result;
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(log.contains("INFO topology quitting and joining nodes"));
  EXPECT_FALSE(log.contains("exited with"));
}

TEST(TopologyRunner, DumpOnQuitPrintsEveryNodeSouthThenNorthHoldingItsOwnNodeTIEs) {
  const TwoNodes f;
  TempFile file(f.file());
  LogCapture log = info_log();
  SyncedOut out;
  auto result = run_topology(log.logger(), file.path(), {}, runner_options(8, true), out.stream());
  EXPECT_EQ(result, std::nullopt) << *result;
  const auto blocks = parse_dump(out.text());
  ASSERT_EQ(blocks.size(), 4u) << out.text();
  // Nodes in system id order, each South before North.
  const std::vector<std::pair<uint64_t, std::string>> order = {
      {101, "South"}, {101, "North"}, {102, "South"}, {102, "North"}};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(std::make_pair(blocks[i].node, blocks[i].direction), order[i]);
    EXPECT_TRUE(holds_own_node_tie(blocks[i])) << out.text();
  }
}

TEST(TopologyRunner, EmptyShardWithDumpEndsAtOnceWithAnEmptyDump) {
  // A shard with no nodes, so the dump has no node to ask.
  TempFile file("const: {lie_mcast_address: 224.0.1.150}\nshards: [{id: 0}]\n");
  LogCapture log;
  SyncedOut out;
  const auto start = Clock::now();
  // A zero runtime quits at once, and with dump_on_quit the dump is requested right away.
  auto result = run_topology(log.logger(), file.path(), {}, runner_options(0, true), out.stream());
  // Well inside the 30 s the runner would wait for a dump.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(result, std::nullopt) << *result;
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(log.contains("WARN no such nodes"));
}

TEST(TopologyRunner, DumpThatNeverComesEndsTheRunWithAFailure) {
  TempFile file(TwoNodes().file());
  LogCapture log;
  RecordingNodes silent;  // never answers
  SyncedOut out;
  // With a 1 s dump_wait the run fails after one second, and the limit appears in the text as 1000
  // ms.
  auto result = run_topology(log.logger(), file.path(), {},
                             runner_options(0, true, 1s), out.stream(),
                             silent.spawner());
  EXPECT_EQ(result, "no TIE dump received within 1000 ms");
  EXPECT_TRUE(log.contains("ERRO no TIE dump received within 1000 ms, quitting"));
  EXPECT_EQ(out.text(), "");
  // Asked, then stopped.
  const auto sent = silent.sent(0);
  // Only the last three messages are checked, after whatever the load sent.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"SnapLSDB North", "SnapLSDB South", "StopNode"}));
}

struct EarlyEndCase {
  const char* what;
  // Node lines appended to the two-node file.
  std::string extra_nodes;
  bool take_state_port;
  std::string failure;  // the result starts with it
};

TEST(TopologyRunner, FailuresEndTheRunWellBeforeItsTime) {
  const std::vector<EarlyEndCase> cases = {
      {"a node whose service port is taken", "", true, "node n1 creation failed with "},
      {"a bad third node after two good ones", "      - {name: n3, systemid: 103, level: spine, interfaces: []}\n",
       false, "cannot parse level value spine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TwoNodes f;
    // Keeps n1's state port bound for the whole case, so the node's service cannot bind it.
    std::optional<rift_foundation::thrift_server::TcpListener> holder;
    if (c.take_state_port) {
      auto bound = rift_foundation::thrift_server::TcpListener::bind(
          rift_foundation::net::SocketAddrV4::loopback(f.state_1));
      ASSERT_TRUE(bound.ok());
      holder.emplace(std::move(bound).value());
    }
    TempFile file(f.file(c.extra_nodes));
    LogCapture log = info_log();
    SyncedOut out;
    const auto start = Clock::now();
    // A 600 s runtime that must end within 120 s shows that the failure cut the run short.
    auto result = run_topology(log.logger(), file.path(), {}, runner_options(600), out.stream());
    EXPECT_LT(Clock::now() - start, 120s);
    ASSERT_TRUE(result.has_value());
    // The node's own text comes with it, whether the load or the loop saw it go.
    EXPECT_NE(result->find(c.failure), std::string::npos) << *result;
    if (!c.take_state_port) {
      // The parse error is the whole result; the port case is checked only by its prefix.
      EXPECT_EQ(*result, c.failure);
    }
    EXPECT_EQ(out.text(), "");
  }
}

// ---- the console on a running fabric --------------------------------------------

TEST(TopologyRunner, ConsoleShowsDumpsAndTakesLinksDownAndUpAtBothEnds) {
  const TwoNodes f;
  TempFile file(f.file());
  LogCapture log = info_log();
  SyncedOut out;
  ConsoleStandIn console;
  // Starts as a text, so a run_topology that never returns is not read as success.
  std::optional<std::string> result = "not ended";
  std::thread runner([&] {
    TopologyOptions options;
    options.use_cli = true;
    // Real nodes from spawn_node_thread and the console from ConsoleStandIn, with default
    // RunnerOptions.
    result = run_topology(log.logger(), file.path(), options, {}, out.stream(), spawn_node_thread,
                          console.console());
  });
  // Parses the whole output again on each call, so it counts every block printed so far.
  auto dump_blocks = [&] { return parse_dump(out.text()).size(); };

  // Console commands are typed only after both ends report the link up.
  ASSERT_TRUE(eventually([&] { return both_links(f, Link::Up); })) << "adjacency never formed";

  ASSERT_TRUE(console.type("show node * lsdb\n"));
  // The first dump covers both nodes in both directions: four blocks.
  EXPECT_TRUE(eventually([&] { return dump_blocks() == 4; })) << out.text();
  ASSERT_TRUE(console.type("show node \"x\" lsdb\n"));
  EXPECT_TRUE(eventually([&] { return log.contains("WARN no such nodes"); }));
  // A second dump, after the first has completed, is served.
  ASSERT_TRUE(console.type("show node \"n2\" lsdb\n"));
  // Only n2 is named, so the second dump adds two blocks, both for 102.
  EXPECT_TRUE(eventually([&] { return dump_blocks() == 6; })) << out.text();
  const auto blocks = parse_dump(out.text());
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[4].node, 102u);
  EXPECT_EQ(blocks[5].node, 102u);

  // One end stopped: the other end sees the link go as well.
  ASSERT_TRUE(console.type("bfd down node \"n1\" interface \"if_a\"\n"));
  // Stopping one end takes the link down at both ends.
  EXPECT_TRUE(eventually([&] { return both_links(f, Link::Down); })) << "link stayed up";
  EXPECT_TRUE(log.contains("INFO stopping interface n1 " + f.label_a() + " at SystemTime { tv_sec: "));
  ASSERT_TRUE(console.type("bfd up node \"n1\" interface \"if_a\"\n"));
  EXPECT_TRUE(eventually([&] { return both_links(f, Link::Up); })) << "link never came back";
  EXPECT_TRUE(log.contains("INFO start interface n1 " + f.label_a() + " at SystemTime { tv_sec: "));

  // A node prefix naming both nodes stops both ends.
  ASSERT_TRUE(console.type("bfd down node \"n\" interface \"if\"\n"));
  // The prefixes n and if name both nodes' interfaces, so both ends are stopped.
  EXPECT_TRUE(eventually([&] { return both_links(f, Link::Down); })) << "link stayed up";
  EXPECT_TRUE(log.contains("INFO stopping interface n2 " + f.label_b() + " at "));

  ASSERT_TRUE(console.type("quit\n"));
  runner.join();
  // quit ends the run normally, with no failure text.
  EXPECT_EQ(result, std::nullopt) << *result;
  EXPECT_FALSE(log.contains("exited with"));
}

}  // namespace
}  // namespace rift::topology
