#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stand_in.hpp"
#include "topology/topology.hpp"

namespace rift::topology {
namespace {

using testing::LogCapture;
using testing::RecordingNodes;

// Reads the whole file at path into one string, for the byte-for-byte comparison.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The generator's exit status; its output goes to `output`.
int generate(const std::string& args, const std::string& output) {
  // The generator writes its file through -o; its stderr is discarded, so refused runs add nothing
  // to the test output.
  const std::string command = std::string(RIFT_PYTHON) + " " + RIFT_FAT_TREE_SCRIPT + " " + args + " -o " + output +
                              " 2>/dev/null";
  const int status = std::system(command.c_str());
  // A run that did not exit normally, for instance one killed by a signal, counts as -1, which the
  // tests treat as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Port {
  std::string node;
  std::string intf;
};

// k is the fabric parameter passed to the script, numbers adds --levels numbers, and nodes and
// links are the counts the loaded topology must show.
struct FabricCase {
  int k;
  bool numbers;
  std::size_t nodes;
  std::size_t links;
};

TEST(FatTreeGenerator, LoaderAcceptsTheFabricAndEveryLinkHasPortsOfItsOwn) {
  // The expected counts fit 5k²/4 nodes and k³/2 links: 5 and 4 for k=2, 20 and 32 for k=4.
  const std::vector<FabricCase> cases = {{2, false, 5, 4}, {4, false, 20, 32}, {4, true, 20, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k=" << c.k << (c.numbers ? " numbers" : " words"));
    testing::TempFile file("");
    // Gives 5000 for k=2 and 7000 for k=4; every port the file uses must lie between this base and
    // 32767.
    const int base = 3000 + 1000 * c.k;
    ASSERT_EQ(generate(std::to_string(c.k) + " --config-ports --base-port " + std::to_string(base) +
                           (c.numbers ? " --levels numbers" : ""),
                       file.path()),
              0);
    LogCapture log;
    RecordingNodes stand_ins;
    auto topology = Topology::load(log.logger(), file.path(), {});
    ASSERT_TRUE(topology.ok()) << topology.error();
    auto started = topology->start_nodes(stand_ins.spawner());
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_EQ(topology->nodes().size(), c.nodes);

    // Every port of the file once, except each LIE port: sent to by one end, received on by the other.
    std::map<int, std::vector<std::string>> uses;
    // Far-end parameters, keyed by node name and then by the far node's name taken from the
    // interface name.
    std::map<std::string, std::map<std::string, rift_foundation::models::services::LinkCreationParameters>> links;
    std::size_t interfaces = 0;
    for (std::size_t i = 0; i < stand_ins.nodes.size(); ++i) {
      const auto& p = stand_ins.nodes[i].params;
      ASSERT_TRUE(p.state_port && p.config_port);
      uses[*p.state_port].push_back(p.name + " state");
      uses[*p.config_port].push_back(p.name + " config");
      const auto sent = stand_ins.sent(i);
      ASSERT_FALSE(sent.empty());
      // The text before the first underscore must be leaf, spine or top, or at() below throws.
      const std::string kind = p.name.substr(0, p.name.find('_'));
      const std::map<std::string, std::string> words = {
          {"leaf", "level None systemid"}, {"spine", "level None systemid"}, {"top", "level 24 systemid"}};
      const std::map<std::string, std::string> numbers = {
          {"leaf", "level 0 systemid"}, {"spine", "level 1 systemid"}, {"top", "level 2 systemid"}};
      // With word levels only the top nodes get level 24 and the rest None; with numbers leaf,
      // spine and top get 0, 1 and 2.
      EXPECT_NE(sent[0].find((c.numbers ? numbers : words).at(kind)), std::string::npos) << sent[0];
      EXPECT_EQ(sent[0].ends_with("leaf LEAF_ONLY"), kind == "leaf" && !c.numbers) << sent[0];
      // Only leaves get a second message, their prefix list.
      EXPECT_EQ(sent.size() > 1 && sent[1].starts_with("Prefixes ["), kind == "leaf");
    }
    for (const auto& [id, node] : topology->nodes()) {
      for (const auto& [intf_id, intf] : node.interfaces) {
        const auto params = intf.with([](const Interface& x) { return x.parameters(); });
        // Keeps the part before "->", since the full interface name carries the flood address
        // after it.
        const std::string name = params.interface_name.substr(0, params.interface_name.find("->"));
        uses[*params.tie_rx_port].push_back(node.name + " " + name + " flood");
        uses[*params.lie_tx_port].push_back(node.name + " " + name + " tx");
        uses[*params.lie_rx_port].push_back(node.name + " " + name + " rx");
        // Drops the first three characters of the interface name, and the rest is used as the far
        // node's name in the cross-check below.
        links[node.name][name.substr(3)] = params;
        ++interfaces;
      }
    }
    // Each link is seen once from each of its two ends.
    EXPECT_EQ(interfaces, 2 * c.links);
    for (const auto& [port, users] : uses) {
      EXPECT_GE(port, base);
      EXPECT_LE(port, 32767);
      // A port counts as a shared LIE port only when it has two users, both ending in tx or rx,
      // and one is tx while the other is rx.
      const bool lie = users.size() == 2 && users[0].ends_with("x") && users[1].ends_with("x") &&
                       users[0].substr(users[0].size() - 2) != users[1].substr(users[1].size() - 2);
      EXPECT_TRUE(users.size() == 1 || lie) << "port " << port << " used by " << ::testing::PrintToString(users);
    }
    // Both ends name each other and cross their LIE ports.
    for (const auto& [a, ends] : links) {
      for (const auto& [b, pa] : ends) {
        ASSERT_TRUE(links.count(b) && links.at(b).count(a)) << a << " - " << b;
        const auto& pb = links.at(b).at(a);
        EXPECT_EQ(pa.lie_tx_port, pb.lie_rx_port);
        EXPECT_EQ(pa.lie_rx_port, pb.lie_tx_port);
        // The two flood ports and the link's two LIE ports must all be distinct.
        const std::set<int> four = {*pa.tie_rx_port, *pb.tie_rx_port, *pa.lie_tx_port, *pa.lie_rx_port};
        EXPECT_EQ(four.size(), 4u) << a << " - " << b;
      }
    }
  }
}

TEST(FatTreeGenerator, ExampleIsTheGeneratorsK2Output) {
  testing::TempFile file("");
  ASSERT_EQ(generate("2", file.path()), 0);
  EXPECT_EQ(read(file.path()), read(std::string(RIFT_EXAMPLES_DIR) + "/fat_tree_k2.yaml"));
}

TEST(FatTreeGenerator, RefusesOddKAndPortsOutsideTheRange) {
  testing::TempFile file("");
  // Odd k, zero, a base port too low and a base so high that the fabric's ports would exceed the
  // range must each be refused.
  for (const std::string args : {"3", "0", "4 --base-port 1024", "16 --base-port 30000"}) {
    SCOPED_TRACE(args);
    EXPECT_NE(generate(args, file.path()), 0);
  }
}

}  // namespace
}  // namespace rift::topology
