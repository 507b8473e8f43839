// The readers the program-level tests judge the program with: the dump
// parser against the program's own printer, the file reader against the
// example fabric.
#include <gtest/gtest.h>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "topology/dump.hpp"

namespace rift_fabric_test {
namespace {

namespace ties = rift_foundation::ties;
using rift_foundation::ipc::FromTopologyIPCMessage;
using Encoding = rift_foundation::models::encoding::TIETypeType;

TEST(FabricSupport, ParsesTheDumpThePrinterWrites) {
  const ties::Instant stamp{};
  auto key = [&](ties::CompassDirection dir, uint64_t originator, Encoding type, uint32_t nr, uint32_t seq) {
    return ties::TIEKeyWithLifetime::make(dir, originator, type, nr, seq, 600, stamp);
  };
  const auto S = ties::CompassDirection::South;
  const auto N = ties::CompassDirection::North;
  FromTopologyIPCMessage::LSDBSnap snap{{{20, N, {key(N, 20, Encoding::NODETIETYPE, 1, 2)}},
                                         {3, N, {}},
                                         {20, S, {key(S, 20, Encoding::NODETIETYPE, 1, 3),
                                                  key(S, 7, Encoding::PREFIXTIETYPE, 2, 1)}},
                                         {3, S, {}}}};
  // A prompt before the dump, as a terminal shows it.
  const std::string text = "[RIFT] " + rift::topology::format_dump(snap, stamp + std::chrono::seconds(2));

  const auto blocks = parse_dump(text);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].systemid, 3u);
  EXPECT_EQ(blocks[0].direction, "South");
  EXPECT_TRUE(blocks[1].ties.empty());
  EXPECT_EQ(blocks[2].systemid, 20u);
  const TieVersions south{{TieId{"South", 20, "NODETIETYPE", 1}, 3}, {TieId{"South", 7, "PREFIXTIETYPE", 2}, 1}};
  EXPECT_EQ(blocks[2].ties, south);
  EXPECT_EQ(blocks[3].direction, "North");

  // A dump cut anywhere yields only its whole blocks.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    const auto partial = parse_dump(std::string_view(text).substr(0, cut));
    ASSERT_LE(partial.size(), 4u);
    if (!partial.empty()) {
      EXPECT_EQ(partial.back().systemid, blocks[partial.size() - 1].systemid);
    }
  }
  EXPECT_EQ(split_dumps(text + text.substr(7) + text.substr(7, 40), 4).size(), 2u);
  EXPECT_THROW(parse_dump("Topology (holding node,TIEs)\n(\n    x,\n    South,\n    []\n)\n"), std::exception);
}

TEST(FabricSupport, ChecksTiesAgainstTheFile) {
  const auto fabric = Fabric::load(std::string(RIFT_EXAMPLES_DIR) + "/fat_tree_k2.yaml");
  ASSERT_EQ(fabric.nodes.size(), 5u);
  EXPECT_EQ(fabric.link_count(), 4u);
  const auto* spine = fabric.find("spine_0_0");
  ASSERT_NE(spine, nullptr);
  ASSERT_EQ(spine->interfaces.size(), 2u);
  EXPECT_EQ(spine->interfaces[0].peer_node, "leaf_0_0");
  EXPECT_EQ(spine->interfaces[1].peer_systemid, fabric.find("top_0")->systemid);
  EXPECT_TRUE(fabric.find("top_0")->top_of_fabric);
  EXPECT_FALSE(spine->top_of_fabric);

  std::vector<DumpBlock> dump;
  for (const auto& node : fabric.nodes) {
    for (const std::string dir : {"South", "North"}) {
      dump.push_back({node.systemid, dir, {{TieId{dir, node.systemid, "NODETIETYPE", 1}, 1}}});
    }
  }
  EXPECT_TRUE(tie_problems(fabric, dump).empty()) << join(tie_problems(fabric, dump));
  auto other = dump;
  other[0].ties[TieId{"North", 5, "NODETIETYPE", 1}] = 2;
  other[1].ties.clear();
  EXPECT_EQ(tie_problems(fabric, other),
            (std::vector<std::string>{"leaf_0_0: no own North node TIE",
                                      "TIE North/5/NODETIETYPE/1 differs: seq 1 at top_0; seq 2 at leaf_0_0;"}));
  EXPECT_EQ(dump_differences(dump, other),
            (std::vector<std::string>{"node 1 North: North/1/NODETIETYPE/1 gone", "node 1 South: North/5/NODETIETYPE/1 new"}));

  std::map<uint64_t, std::set<std::string>> routes{{fabric.find("leaf_0_0")->systemid, {"0.0.0.0/0"}},
                                                   {fabric.find("top_0")->systemid, {"10.0.0.0/24"}}};
  EXPECT_EQ(route_problems(fabric, routes),
            (std::vector<std::string>{"leaf_1_0: no route to 10.0.0.0/24", "spine_0_0: no route to 10.0.0.0/24, 10.1.0.0/24",
                                      "spine_1_0: no route to 10.0.0.0/24, 10.1.0.0/24",
                                      "top_0 (top of fabric): no route to 10.1.0.0/24"}));
}

}  // namespace
}  // namespace rift_fabric_test
