// The console of the running program, typed through a pipe and once through
// a pseudo-terminal, on a small generated fabric with real nodes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/free_port.hpp"
#include "support/program.hpp"
#include "support/session.hpp"
#include "support/thrift_clients.hpp"

namespace rift_fabric_test {
namespace {

std::string escaped(std::string_view text) {
  static const std::regex SPECIAL(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), SPECIAL, R"(\$&)");
}

// The lines of "show node <nodes> interface <...>": every node line, and the
// interface lines that `shown` selects.
std::string listing(const Fabric& fabric, const std::function<bool(const FabricNode&)>& node_shown,
                    const std::function<bool(const FabricInterface&)>& shown) {
  std::string pattern;
  for (const auto& node : fabric.nodes) {
    if (!node_shown(node)) continue;
    pattern += "node: " + escaped(node.name) + R"( on \S+\n)";
    for (const auto& intf : node.interfaces) {
      if (shown(intf)) pattern += "  " + escaped(intf.label) + R"( on id \S+\n)";
    }
  }
  return pattern;
}

// Each command is followed by one whose only output is a known line, so that
// everything a command prints is what comes before that line.
class Console {
 public:
  Console(Program& program, const Fabric& fabric) : program_(program), fabric_(fabric) {}

  // True when `command` printed exactly what `expected` (a pattern) matches.
  ::testing::AssertionResult prints(const std::string& command, const std::string& expected) {
    const auto& last = fabric_.nodes.back();
    const std::string marker = "show node \"" + last.name + "\" interface \"no such interface\"\n";
    const std::regex whole(expected + "node: " + escaped(last.name) + R"( on \S+\n)");
    const std::size_t mark = program_.output().size();
    program_.type(command + "\n" + marker);
    std::string seen;
    const bool ok = program_.wait_output(
        [&](const std::string& out) {
          seen = out.substr(mark);
          return std::regex_match(seen, whole);
        },
        PATIENCE);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << " printed " << ::testing::PrintToString(seen)
                                         << ", expected " << expected;
  }

 private:
  Program& program_;
  const Fabric& fabric_;
};

std::vector<std::string> links_of(const std::map<std::string, NodeView>& views, const std::string& node,
                                  const std::function<bool(const LinkView&)>& which) {
  std::vector<std::string> out;
  for (const auto& link : views.at(node).links) {
    if (which(link)) out.push_back(link.name);
  }
  return out;
}

TEST(ConsoleProgram, ThroughAPipe) {
  // Numeric levels: with ZTP a spine cut off from the top loses the level it
  // derived from it, and its links to the leaves go down as well.
  GeneratedFabric generated(2, true);
  const Fabric& fabric = generated.fabric();
  Program rift({"-vv", "topology", "-u", generated.path()});
  Console console(rift, fabric);
  const auto up = wait_for_links(fabric, PATIENCE);
  ASSERT_TRUE(up.empty()) << join(up) << log_tail(rift);

  auto every = [](const auto&) { return true; };
  auto nothing = [](const auto&) { return false; };
  EXPECT_TRUE(console.prints("show node * interface *", listing(fabric, every, every)));
  const std::string label = fabric.nodes[0].interfaces[0].label;
  EXPECT_TRUE(console.prints("show node * interface \"" + label + "\"",
                             listing(fabric, every, [&](const FabricInterface& i) { return i.label == label; })));
  // Interfaces of show match exactly: a prefix of a label selects none.
  EXPECT_TRUE(console.prints("show node * interface \"if_\"", listing(fabric, every, nothing)));
  // Node names match as prefixes.
  EXPECT_TRUE(console.prints("show node \"spine\" interface *",
                             listing(fabric, [](const FabricNode& n) { return n.name.starts_with("spine"); }, every)));
  // A show with the node only, and a node statistics request, do nothing.
  EXPECT_TRUE(console.prints("show node * interface ", ""));
  EXPECT_TRUE(console.prints("stats node * rib", ""));

  EXPECT_TRUE(console.prints("show node \"x\" lsdb", ""));
  EXPECT_TRUE(rift.wait_log_contains("no such nodes", PATIENCE)) << log_tail(rift);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first dump" : "second dump");
    const auto dump = console_dump(rift, fabric);
    ASSERT_TRUE(dump.has_value()) << rift.output() << log_tail(rift);
    for (const auto& p : tie_problems(fabric, *dump)) {
      // Sequence numbers may still move; every node's own TIEs are there.
      EXPECT_EQ(p.find("no "), std::string::npos) << p;
    }
  }

  // The node prefix "spine" names both spines: their links to the top go
  // down at both ends, and come back.
  rift.type("bfd down node \"spine\" interface \"if_top\"\n");
  for (const auto* name : {"spine_0_0", "spine_1_0"}) {
    const auto* node = fabric.find(name);
    ASSERT_NE(node, nullptr);
    const auto& to_top = node->interfaces.back();
    EXPECT_TRUE(rift.wait_log_contains("stopping interface " + std::string(name) + " " + to_top.label + " at ",
                                       PATIENCE))
        << log_tail(rift);
  }
  std::map<std::string, NodeView> views;
  auto top_links_down = [&] {
    views = read_state_services(fabric, false);
    for (const auto* name : {"spine_0_0", "spine_1_0", "top_0"}) {
      if (!views[name].error.empty() ||
          !links_of(views, name, [](const LinkView& l) { return l.up && l.name.starts_with("if_top"); }).empty() ||
          !links_of(views, name, [](const LinkView& l) { return l.up && l.name.starts_with("if_spine"); }).empty()) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(poll_until(top_links_down, PATIENCE)) << join(link_problems(fabric, views)) << log_tail(rift);
  // The leaves' links stayed up.
  for (const auto* leaf : {"leaf_0_0", "leaf_1_0"}) {
    EXPECT_EQ(links_of(views, leaf, [](const LinkView& l) { return !l.up; }), std::vector<std::string>{}) << leaf;
  }

  rift.type("bfd up node \"spine\" interface \"if_top\"\n");
  EXPECT_TRUE(rift.wait_log_contains("start interface spine_1_0 if_top_0", PATIENCE)) << log_tail(rift);
  const auto back = wait_for_links(fabric, PATIENCE);
  EXPECT_TRUE(back.empty()) << join(back) << log_tail(rift);

  rift.type("quit\n");
  const auto ending = rift.wait(PATIENCE);
  EXPECT_TRUE(ending.success()) << ending.describe() << log_tail(rift);
}

TEST(ConsoleProgram, ThroughATerminal) {
  GeneratedFabric generated(2, false);
  const Fabric& fabric = generated.fabric();
  Program rift({"-vv", "topology", "-u", generated.path()}, Program::Input::Terminal);
  ASSERT_TRUE(rift.wait_output_contains("[RIFT] ", PATIENCE)) << log_tail(rift);

  rift.type("show node * interface *\r");
  const std::regex shown(listing(fabric, [](const auto&) { return true; }, [](const auto&) { return true; }));
  EXPECT_TRUE(rift.wait_output([&](const std::string& out) { return std::regex_search(out, shown); }, PATIENCE))
      << rift.output();
  const auto dump = console_dump(rift, fabric, "\r");
  ASSERT_TRUE(dump.has_value()) << rift.output() << log_tail(rift);
  EXPECT_EQ(dump->size(), 2 * fabric.nodes.size());

  rift.type("quit\r");
  const auto ending = rift.wait(PATIENCE);
  EXPECT_TRUE(ending.success()) << ending.describe() << log_tail(rift);
}

// Gives the file's first node a configuration service on `port`.
void add_config_port(const std::string& path, uint16_t port) {
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string key = "state_thrift_services_port: ";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  const auto line_start = text.rfind('\n', at) + 1;
  const auto line_end = text.find('\n', at) + 1;
  text.insert(line_end,
              std::string(at - line_start, ' ') + "config_thrift_services_port: " + std::to_string(port) + "\n");
  std::ofstream(path) << text;
}

// A node that ends while the console waits for a line ends the run with a
// failure at once, without another key typed and with the input still open.
TEST(ConsoleProgram, RunEndedByANodeDoesNotWaitForTheConsole) {
  for (const auto input : {Program::Input::Pipe, Program::Input::Terminal}) {
    SCOPED_TRACE(input == Program::Input::Pipe ? "pipe" : "terminal");
    GeneratedFabric generated(2, false);
    const uint16_t config_port = rift_test::free_tcp_port();
    add_config_port(generated.path(), config_port);
    Program rift({"-vv", "topology", "-u", generated.path()}, input);
    const auto up = wait_for_links(generated.fabric(), PATIENCE);
    ASSERT_TRUE(up.empty()) << join(up) << log_tail(rift);

    // The first node is destroyed through its configuration service.
    const int64_t server = rift_node_test::ConfigConnection(config_port)->get_server_instance();
    config_idl::NodeCreationResult destroyed;
    rift_node_test::ConfigConnection(config_port)->destroy_node(destroyed, server);
    EXPECT_EQ(destroyed.systemid, static_cast<int64_t>(generated.fabric().nodes[0].systemid));

    const auto ending = rift.wait(PATIENCE);
    EXPECT_TRUE(ending.ended && !ending.signalled && ending.code == 1) << ending.describe() << log_tail(rift);
    EXPECT_NE(rift.log().find("topology loop ended with"), std::string::npos) << log_tail(rift);
  }
}

}  // namespace
}  // namespace rift_fabric_test
