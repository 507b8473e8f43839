// A fabric larger than the program's descriptor limit, run as a user would
// run it on a machine whose limit is too low: the program must end by
// itself with status 1, say in a line which node ran out and which limit to
// raise, and neither abort nor fill the log with retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include "support/fabric.hpp"
#include "support/free_port.hpp"
#include "support/program.hpp"
#include "support/session.hpp"

namespace rift_fabric_test {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace running_out_threaded_test {

namespace {

// 20 nodes, 32 links: far more descriptors than either limit allows.
constexpr int K = 4;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Limits low enough to refuse a node's start (200) or some of its links
// (600) whatever each node and link needs.
class RunningOut : public ::testing::TestWithParam<unsigned long> {};

TEST_P(RunningOut, EndsWithStatusOneAndOneLineNamingTheNodeAndTheLimit) {
  const unsigned long limit = GetParam();
  GeneratedFabric generated(K, false);
  const Fabric& fabric = generated.fabric();
  // A run time the program never reaches: it ends on its own failure.
  Program rift({"-R", "3600", "topology", generated.path()}, Program::Input::Pipe, limit);
  const auto ending = rift.wait(PATIENCE);
  ASSERT_TRUE(ending.ended && !ending.signalled) << ending.describe() << log_tail(rift);
  EXPECT_EQ(ending.code, 1) << ending.describe() << log_tail(rift);

  const auto lines = lines_of(rift.log());
  const std::string limit_text =
      "open file limit (RLIMIT_NOFILE): soft " + std::to_string(limit) + ", hard " + std::to_string(limit);
  // An error line names a node that ran out, and the limit: the program's
  // last word for that node, or the line of the node's thread that could not
  // be created (a node whose other threads saw it gone first ends with their
  // disconnection).
  std::vector<std::string> naming;
  for (const auto& line : lines) {
    if (line.find(" CRIT ") == std::string::npos && line.find(" ERRO ") == std::string::npos) continue;
    if (line.find(limit_text) == std::string::npos) continue;
    for (const auto& node : fabric.nodes) {
      if (line.find("node " + node.name + " ") != std::string::npos ||
          line.find("nodeid: " + node.name + ",") != std::string::npos)
        naming.push_back(line);
    }
  }
  EXPECT_FALSE(naming.empty()) << log_tail(rift, 80);

  // The last line says why the run ended, whatever failed after it: the
  // limit, the node (and link) that met it first, and what it cost.
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  const std::string ran_out = " CRIT topology run failed: ran out of resources: " + limit_text + "; first met by node ";
  const auto at = last.find(ran_out);
  ASSERT_NE(at, std::string::npos) << log_tail(rift, 80);
  const std::string rest = last.substr(at + ran_out.size());
  const std::string first = rest.substr(0, rest.find_first_of(" ;"));
  EXPECT_TRUE(std::any_of(fabric.nodes.begin(), fabric.nodes.end(), [&](const auto& n) { return n.name == first; }))
      << last;
  std::smatch cost;
  ASSERT_TRUE(std::regex_search(rest, cost, std::regex("; ([0-9]+) of ([0-9]+) nodes failed or did not start, ")))
      << last;
  const std::size_t failed = std::stoul(cost[1].str());
  EXPECT_EQ(std::stoul(cost[2].str()), fabric.nodes.size()) << last;
  EXPECT_GE(failed, 1u) << last;
  EXPECT_LE(failed, fabric.nodes.size()) << last;

  // A node stopped because one of its peers ran out keeps its other
  // threads until it stops them: none of them ends on a closed channel
  // (ZTP on the failed peer's, the other peers on ZTP's).
  for (const auto& node : fabric.nodes) {
    if (count_containing(lines, "node " + node.name + " exited with StartupError(\"peer ") == 0) continue;
    for (const auto& line : lines) {
      const std::string key = "nodeid: " + node.name;
      if (line.find(key + ",") == std::string::npos && !line.ends_with(key)) continue;
      EXPECT_EQ(line.find("exited with ChannelRecvError(Disconnected)"), std::string::npos) << line;
      EXPECT_EQ(line.find("ZERO TOUCH PROVISIONING exited with"), std::string::npos) << line;
    }
  }

  // What only follows from a node's stop is no error: threads that had
  // ended before the stop reached them.
  for (const char* knock_on : {"recv_idle: disconnected", "cannot send Quit to client", "cannot send MoveToIdle to"}) {
    for (const auto& line : lines) {
      const bool error = line.find(" CRIT ") != std::string::npos || line.find(" ERRO ") != std::string::npos;
      EXPECT_FALSE(error && line.find(knock_on) != std::string::npos) << line;
    }
  }

  // A bound, per node, far below any retry loop (the one this replaces
  // logged thousands of lines a second): a node that had started all its
  // threads when another ran out logs about two lines for each of them as it
  // is stopped.
  const std::size_t nodes = fabric.nodes.size();
  const std::size_t errors = count_containing(lines, " ERRO ") + count_containing(lines, " CRIT ");
  EXPECT_LE(errors, 40 * nodes) << log_tail(rift);
  // Under a limit that lets every node start, what runs out is a link: its
  // failure is an error once, in the line that names the limit, and what
  // only re-reports it (the peer's end, its node's, the node's exit) is not.
  // A few more are allowed: the last line, the topology's channel to a node
  // that ended.
  // A node whose own components were refused still logs its other
  // components' ends, which this bound does not cover.
  const bool components_refused = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" ERRO ") != std::string::npos && l.find(" creation failed ") != std::string::npos &&
           l.find(" not created: ") == std::string::npos && l.find(" peer ") == std::string::npos;
  });
  if (limit >= 600 && !components_refused) {
    EXPECT_LE(errors, failed + 3) << log_tail(rift, 80);
  }
  // Each of a node's components whose creation is refused says so, and so
  // does the end of its thread.
  EXPECT_LE(count_containing(lines, "Too many open files"), 25 * nodes) << log_tail(rift);
}

INSTANTIATE_TEST_SUITE_P(Limits, RunningOut, ::testing::Values(200ul, 600ul),
                         [](const ::testing::TestParamInfo<unsigned long>& info) {
                           return "OpenFiles" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace rift_fabric_test

}  // namespace running_out_threaded_test
