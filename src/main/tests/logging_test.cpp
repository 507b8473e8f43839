#include "main/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "support/start_harness.hpp"

namespace rift::main {
namespace {

using rift_foundation::runtime::KeyValues;
using rift_foundation::runtime::Level;
using rift_foundation::runtime::Logger;

std::set<std::string> all_details() {
  const auto names = rift_foundation::ipc::variants<rift_foundation::ipc::TraceDetail>();
  return {names.begin(), names.end()};
}

struct FilterCase {
  std::string name;
  TraceSets sets;
  Level level;
  KeyValues pairs;
  bool written;
};

TEST(Logging, TraceFilterTable) {
  const KeyValues node_lsdb{{"version", "RIFT"}, {"nodeid", "edge_2001"}, {"subsystem", "lsdb"}};
  const KeyValues fsm{{"nodeid", "edge_2001"}, {"subsystem", "lsdb"}, {"extensive", "fsm"}};
  const KeyValues redis{{"nodeid", "edge_2001"}, {"subsystem", "lsdb"}, {"extensive", "redis"}};
  const KeyValues peer{{"nodeid", "edge_2001"}, {"subsystem", "peering"}, {"peer", "if_1"}};
  const TraceSets none;
  const TraceSets unknown_node{.nodes = {"nosuch"}};
  const TraceSets edge_prefix{.nodes = {"edge"}};
  const TraceSets fsm_only{.details = {"fsm"}};
  const TraceSets every_detail{.details = all_details()};
  const TraceSets node_and_peer{.peers = {"if_1"}, .nodes = {"edge_2001"}};
  const TraceSets component{.components = {"lsdb", "rib"}};
  const std::vector<FilterCase> cases{
      {"no options, plain debug", none, Level::Debug, node_lsdb, true},
      {"no options, extensive debug", none, Level::Debug, fsm, false},
      {"no options, extensive info", none, Level::Info, fsm, true},
      {"unknown node drops debug", unknown_node, Level::Debug, node_lsdb, false},
      {"unknown node keeps info", unknown_node, Level::Info, node_lsdb, true},
      {"unknown node keeps warnings", unknown_node, Level::Warning, node_lsdb, true},
      {"unknown node keeps errors", unknown_node, Level::Error, node_lsdb, true},
      {"unknown node keeps crit", unknown_node, Level::Critical, node_lsdb, true},
      {"unknown node drops debug of a logger without nodeid", unknown_node, Level::Debug, {}, false},
      {"node names match whole texts", edge_prefix, Level::Debug, node_lsdb, false},
      {"-E fsm lets fsm through", fsm_only, Level::Debug, fsm, true},
      {"-E fsm still drops redis", fsm_only, Level::Debug, redis, false},
      {"every detail lets redis through", every_detail, Level::Debug, redis, true},
      {"node and peer, both match", node_and_peer, Level::Debug, peer, true},
      {"node and peer, peer missing", node_and_peer, Level::Debug, node_lsdb, false},
      {"component in the set", component, Level::Debug, node_lsdb, true},
      {"component not in the set", component, Level::Debug, peer, false},
      {"component in the set, extensive not given", component, Level::Debug, fsm, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = trace_filter(c.sets);
    EXPECT_EQ(!filter || filter(c.level, c.pairs), c.written);
  }
  EXPECT_FALSE(trace_filter(every_detail)) << "all ten details install no filter";
  EXPECT_TRUE(trace_filter(none));
}

TEST(Logging, VerbosityLevels) {
  const std::vector<std::pair<unsigned, std::string_view>> table{
      {0, "Error"}, {1, "Warning"}, {2, "Info"}, {3, "Debug"}, {4, "Debug"}, {9, "Debug"}};
  for (const auto& [count, name] : table) EXPECT_EQ(level_line_name(verbosity_level(count)), name) << count;
}

// What the root logger writes, through the level filter, the trace filter
// and the layout the options choose.
TEST(Logging, RootLoggerWritesWhatTheOptionsLetThrough) {
  test_support::CapturedLog captured;
  const Logger root = setup_logging({.verbosity = 4, .compact = false, .trace = {.nodes = {"n1"}}, .sink = captured.sink()});
  const Logger n1 = root.child("nodeid", "n1");
  const Logger n2 = root.child("nodeid", "n2");
  n1.debug("debug of n1");
  n2.debug("debug of n2");
  n2.info("info of n2");
  n1.child("extensive", "fsm").debug("fsm of n1");
  n1.trace("trace of n1");
  root.drain()->flush();
  const std::string text = captured.text();
  EXPECT_THAT(text, ::testing::HasSubstr(" DEBG debug of n1, version: RIFT 0.5.1/"));
  EXPECT_THAT(text, ::testing::HasSubstr(" INFO info of n2, version: RIFT 0.5.1/"));
  EXPECT_THAT(text, ::testing::HasSubstr(", nodeid: n2\n"));
  for (const char* absent : {"debug of n2", "fsm of n1", "trace of n1", "TRCE"})
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(absent)));
}

TEST(Logging, CompactLayoutAndLevelFilter) {
  test_support::CapturedLog captured;
  const Logger root = setup_logging({.verbosity = 1, .compact = true, .trace = {}, .sink = captured.sink()});
  root.warn("a warning");
  root.info("an info");
  root.drain()->flush();
  const std::string text = captured.text();
  EXPECT_EQ(text.rfind("version: RIFT 0.5.1/", 0), 0u) << text;
  EXPECT_THAT(text, ::testing::HasSubstr(" WARN a warning\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("an info")));
}

// The program's log on standard error is the process's drain: a fatal stop
// writes out what was queued before its own message.
TEST(LoggingDeathTest, FatalStopFlushesTheProgramLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const Logger root = setup_logging({.verbosity = 1, .compact = false, .trace = {}, .sink = {}});
        for (int i = 0; i < 1000; ++i) root.error("queued record {}", i);
        rift_foundation::runtime::fatal("the stop");
      },
      "queued record 999, version: RIFT 0\\.5\\.1/[^\n]*\n(.|\n)*the stop");
}

}  // namespace
}  // namespace rift::main
