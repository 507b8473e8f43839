/*
 * Exercises the same-level collection and the bandwidth modifiers over small fabrics that
 * FabricBuilder describes node by node and build() turns into a TIEStore. Each test reads the
 * store through store.index(). It then checks one of three things: the per-direction system sets
 * and bandwidth sums, which peers the connected_only flag keeps, or the debug and warning lines
 * written to a captured logger. The SameLevel fixture's layout is shared by the collection tests.
 * The Bandwidth fixture builds a leaf under three spines, and some tests add nodes or TIEs to it
 * before building. A final group checks add_bandwidth saturation and merge_from directly.
 */
#include "rift_foundation/dag_closure/same_level.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace same_level_test {

namespace {

using namespace rift_test::fabric;
using rift_foundation::dag_closure::add_bandwidth;
using rift_foundation::dag_closure::bandwidth_modifiers;
using rift_foundation::dag_closure::BandwidthModifiers;
using rift_foundation::dag_closure::NodeCollectionAtSameLevel;
using rift_foundation::dag_closure::nodes_at_same_level;
using rift_foundation::dag_closure::SystemIDSetWithBandwidthPerDirection;
using rift_foundation::runtime::Logger;
using Set = std::unordered_set<uint64_t>;

// Short names for the directions used as indices into the per-direction adjacency sets.
constexpr auto South = CompassDirection::South;
constexpr auto EastWest = CompassDirection::EastWest;
constexpr auto North = CompassDirection::North;

// Log bodies carry more text after the part a test cares about, so a line is matched by its start
// only.
bool contains_line(const std::vector<std::string>& bodies, const std::string& start) {
  return std::any_of(bodies.begin(), bodies.end(), [&](const std::string& b) { return b.starts_with(start); });
}

// Spine 1 is the origin at level 1 with leaves 101 (no bandwidth) and 102
// (50), tops 201 (2147483647) and 202 (1), east-west neighbour 4 and itself.
// Spine 2 shares leaf 101 and has an extra top 203. Spine 3's only leaf 102
// does not list it back. Spine 4 is overloaded with an extra top. Spine 5
// shares leaf 101, has no top and no flood reduction. Top 203 is on another
// level and unlisted by the origin.
class SameLevel : public ::testing::Test {
 protected:
  // Nodes are created with their levels before any link, because link() records each end's level
  // as it stands at that moment.
  void SetUp() override {
    for (uint64_t s : {1, 2, 3, 4, 5}) f.node(s, 1);
    for (uint64_t l : {101, 102}) f.node(l, 0);
    for (uint64_t t : {201, 202, 203}) f.node(t, 2);
    f.link(1, 101);
    f.link(1, 102, LinkOptions{}.with_bandwidth(50));
    f.link(1, 201, LinkOptions{}.with_bandwidth(2147483647));
    f.link(1, 202, LinkOptions{}.with_bandwidth(1));
    f.link(1, 4);
    // Node 1 is made to list itself, so the tests can check that a self entry never appears among
    // its east-west adjacencies.
    enc::NodeNeighborsTIEElement self;
    self.level = 1;
    f.at(1).neighbors.insert_or_assign(1, self);
    f.link(2, 101);
    f.link(2, 201);
    f.link(2, 203);
    // Only spine 3 lists leaf 102, so 102 never names 3 among its neighbours.
    f.link(3, 102, LinkOptions{}.without_backlink());
    f.link(3, 201);
    f.link(4, 203);
    f.at(4).overload = true;
    f.link(5, 101);
    f.at(5).flood_reduction = false;
    // Only a set flood_reduction gives a node capabilities, so spine 3, left unset, has no
    // capabilities in its TIE.
    f.at(2).flood_reduction = true;
    // One South and one North node TIE, number 0, is stored for every node.
    store = f.build();
  }
  // Origin defaults to spine 1. A discarding logger keeps these tests from depending on log text.
  std::optional<NodeCollectionAtSameLevel> collect(bool connected_only, uint64_t origin = 1) {
    return nodes_at_same_level(store.index(), Logger::discard(), origin, connected_only);
  }

  FabricBuilder f;
  TIEStore store;
};

// South sums to 150 because leaf 101's missing bandwidth counts as 100 and 102 adds 50. North is
// 2147483647 + 1, which stays at 2147483647.
TEST_F(SameLevel, OriginAdjacencies) {
  auto c = collect(true);
  ASSERT_TRUE(c);
  const auto& own = c->origin_adjacencies;
  EXPECT_EQ(own.index(South).systems(), (Set{101, 102}));
  EXPECT_EQ(own.index(South).bandwidth, 150) << "a missing bandwidth counts 100";
  EXPECT_EQ(own.index(North).systems(), (Set{201, 202}));
  EXPECT_EQ(own.index(North).bandwidth, 2147483647) << "sums saturate";
  EXPECT_EQ(own.index(EastWest).systems(), (Set{4})) << "the self entry is ignored";
  EXPECT_TRUE(own.index(CompassDirection::MIN_).systems().empty());
  EXPECT_FALSE(own.index(CompassDirection::MIN_).bandwidth);
}

// With connected_only, spines 2 and 5 come in through the shared leaf 101 and spine 4 as an
// east-west neighbour. Spine 3 shares only top 201 and leaf 102, which does not list it back, so
// it is left out.
TEST_F(SameLevel, OthersWithAndWithoutConnectedOnly) {
  auto connected = collect(true);
  ASSERT_TRUE(connected);
  Set keys;
  for (const auto& [id, _] : connected->others) keys.insert(id);
  EXPECT_EQ(keys, (Set{2, 4, 5})) << "sharing a leaf or east-west; never a North or South neighbour";

  auto all = collect(false);
  ASSERT_TRUE(all);
  keys.clear();
  for (const auto& [id, _] : all->others) keys.insert(id);
  // Without the filter, spine 3 and top 203 are reported as well.
  EXPECT_EQ(keys, (Set{2, 3, 4, 5, 203}));
  const auto& spine3 = all->others.at(3);
  EXPECT_TRUE(spine3.adjacencies.index(South).systems().empty()) << "no backlink from leaf 102";
  const auto& top = all->others.at(203);
  EXPECT_EQ(top.adjacencies, SystemIDSetWithBandwidthPerDirection{});
  EXPECT_FALSE(top.overloaded);
  EXPECT_FALSE(top.flood_reduction);

  const auto& spine2 = all->others.at(2);
  EXPECT_EQ(spine2.adjacencies.index(North).systems(), (Set{201, 203}));
  // Tops 201 and 203 carry no bandwidth, so each counts as 100: 100 + 100 = 200.
  EXPECT_EQ(spine2.adjacencies.index(North).bandwidth, 200);
  EXPECT_FALSE(spine2.adjacencies.index(EastWest).bandwidth) << "no neighbour, no bandwidth";
  EXPECT_TRUE(spine2.flood_reduction);
  EXPECT_FALSE(spine2.overloaded);
  EXPECT_TRUE(all->others.at(4).overloaded);
  EXPECT_FALSE(all->others.at(5).flood_reduction);
  // Spine 3 has no capabilities at all and is still expected to report flood reduction.
  EXPECT_TRUE(all->others.at(3).flood_reduction) << "no capabilities means flood reduction";
}

// Spine 2 is the only peer with a North neighbour (203) outside the origin's {201, 202}.
TEST_F(SameLevel, UnknownNorthPartitions) {
  auto c = collect(false);
  ASSERT_TRUE(c);
  // 2 has the extra top 203; 3's tops are the origin's; 4 is overloaded; 5 has none.
  EXPECT_EQ(c->same_level_unknown_north_partitions().items(), (std::vector<int64_t>{2}));
  // Gives spine 5 the unknown top 203 directly through the systems_ field, with no rebuild of the
  // store.
  c->others.at(5).adjacencies.index(North).systems_ = {203};
  // operator[] adds a peer whose unsigned ID is 2^64 - 7. The result lists it as -7, ahead of 2
  // and 5.
  c->others[static_cast<uint64_t>(-7)].adjacencies.index(North).systems_ = {203};
  EXPECT_EQ(c->same_level_unknown_north_partitions().items(), (std::vector<int64_t>{-7, 2, 5}));
}

// Node 99 has no TIE. The call returns an empty optional and writes exactly one debug line.
TEST_F(SameLevel, NoOriginTIE) {
  rift_test::LogCapture capture;
  EXPECT_FALSE(nodes_at_same_level(store.index(), capture.logger(), 99, true));
  EXPECT_THAT(capture.bodies(),
              testing::ElementsAre(testing::StartsWith("DEBG no South  originated south node TIE found for 99, "
                                                       "COMPUTATION_ID: C")));
}

// With the origin's level unknown nothing is reported, rather than taking
// the origin for a leaf and listing the leaves as its level.
TEST_F(SameLevel, UnreadableOriginLevelReportsNothing) {
  // The index is taken before the drop. It still lists the origin's South node TIE, but the store
  // no longer holds the entry behind it.
  auto index = store.index();
  store.drop(ties::TIEID(South, 1, ties::NODETIE, 0));
  EXPECT_FALSE(nodes_at_same_level(index, Logger::discard(), 1, false));
}

// A missing side yields the other side. Sums clamp at the 32-bit bounds: max + 1 stays at max, and
// -2147483647 - 5 becomes -2147483648.
TEST(SameLevelTypes, MergesAndPrintableForms) {
  EXPECT_EQ(add_bandwidth(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(add_bandwidth(std::nullopt, 5), 5);
  EXPECT_EQ(add_bandwidth(5, std::nullopt), 5);
  EXPECT_EQ(add_bandwidth(2147483647, 1), 2147483647);
  EXPECT_EQ(add_bandwidth(-2147483647, -5), -2147483647 - 1);

  SystemIDSetWithBandwidthPerDirection a;
  a.index(South).systems_ = {1};
  a.index(South).bandwidth = 10;
  SystemIDSetWithBandwidthPerDirection b;
  b.index(South).systems_ = {2};
  b.index(North).systems_ = {3};
  b.index(North).bandwidth = 7;
  b.index(CompassDirection::MIN_).systems_ = {9};
  // merge_from unites the systems per direction. South keeps a's 10 because b's South has no
  // bandwidth. The MIN_ slot's {9} is expected not to be carried over.
  a.merge_from(b);
  EXPECT_EQ(a.index(South).systems(), (Set{1, 2}));
  EXPECT_EQ(a.index(South).bandwidth, 10);
  EXPECT_EQ(a.index(North).bandwidth, 7);
  EXPECT_TRUE(a.index(CompassDirection::MIN_).systems().empty());
  EXPECT_EQ(a.index(South).to_string(), "SystemIDSetWithBandwidth { systems: {1, 2}, bandwidth: Some(10) }");
  // Indexing with MAX_ is expected to fail an assertion and end the process.
  EXPECT_DEATH(a.index(CompassDirection::MAX_), "assertion failed: ndx != CompassDirection::MAX_");
}

// ---- bandwidth modifiers --------------------------------------------------------------

// Leaf 1 under spines 11 (own link without bandwidth; tops at 100 and 40),
// 12 (own link 100; two tops without bandwidth) and 13 (own link 2147483647;
// one top at 100).
class Bandwidth : public ::testing::Test {
 protected:
  // Leaf 1 is at level 0 with spines 11–13 north of it. Tops 21–23 are north of the spines.
  void SetUp() override {
    f.node(1, 0);
    for (uint64_t s : {11, 12, 13}) f.node(s, 1);
    for (uint64_t t : {21, 22, 23}) f.node(t, 2);
    f.link(1, 11);
    f.link(1, 12, LinkOptions{}.with_bandwidth(100));
    f.link(1, 13, LinkOptions{}.with_bandwidth(2147483647));
    f.link(11, 21, LinkOptions{}.with_bandwidth(100));
    f.link(11, 22, LinkOptions{}.with_bandwidth(40));
    f.link(12, 22);
    f.link(12, 23);
    f.link(13, 21, LinkOptions{}.with_bandwidth(100));
  }
  FabricBuilder f;
};

// Spine 11: own None plus northern 100 + 40 gives 140. Spine 12: own 100 plus two missing northern
// bandwidths counted as 100 each gives 300. Spine 13: 2147483647 + 100 stays at 2147483647.
TEST_F(Bandwidth, OwnPlusNorthernLinks) {
  auto store = f.build();
  rift_test::LogCapture capture;
  auto m = bandwidth_modifiers(store.index(), 1, capture.logger());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (BandwidthModifiers{{11, 140}, {12, 300}, {13, 2147483647}}));
  auto bodies = capture.bodies();
  EXPECT_TRUE(contains_line(bodies, "DEBG own bandwidth closure: {11: None, 12: Some(100), 13: Some(2147483647)}"));
  EXPECT_TRUE(contains_line(bodies, "DEBG north neighbors bandwidth closure: ["));
  EXPECT_TRUE(contains_line(bodies, "DEBG adding own None bw to Some(140) by node 11"));
  EXPECT_TRUE(
      contains_line(bodies, "DEBG own+north bandwidth closure: {11: Some(140), 12: Some(300), 13: Some(2147483647)}"));
}

// Spine 14 has no northern links and no bandwidth, so its value stays None rather than becoming
// 100. Spine 15's South TIE is dropped below, so its own 7 is kept.
TEST_F(Bandwidth, NeighbourWithoutNorthernLinksOrTIEKeepsOwnValue) {
  f.node(14, 1);
  f.node(15, 1);
  f.link(1, 14);
  f.link(1, 15, LinkOptions{}.with_bandwidth(7));
  auto store = f.build();
  store.drop(ties::TIEID(South, 15, ties::NODETIE, 0));
  auto m = bandwidth_modifiers(store.index(), 1, Logger::discard());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at(14), std::nullopt);
  EXPECT_EQ(m->at(15), 7);
}

// No own South TIE gives an empty optional and one warning. Top 21 has no northern neighbours, so
// it gets an empty map and three debug lines showing empty closures.
TEST_F(Bandwidth, NoOwnTIEOrNoNorthNeighbour) {
  auto store = f.build();
  rift_test::LogCapture capture;
  EXPECT_FALSE(bandwidth_modifiers(store.index(), 99, capture.logger()));
  EXPECT_THAT(capture.bodies(),
              testing::ElementsAre("WARN cannot find own node South TIE to compute bandwidth modifiers"));

  rift_test::LogCapture top_capture;
  auto top = bandwidth_modifiers(store.index(), 21, top_capture.logger());
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->empty());
  EXPECT_THAT(top_capture.bodies(),
              testing::ElementsAre("DEBG own bandwidth closure: {}", "DEBG north neighbors bandwidth closure: []",
                                   "DEBG own+north bandwidth closure: {}"));
}

// A second South node TIE for leaf 1, number 3, lists spine 12 at bandwidth 5. The result 205 is 5
// plus the 200 from 12's two tops, so this TIE's value replaces the 100 from TIE number 0.
TEST_F(Bandwidth, LaterOwnTIEWins) {
  auto store = f.build();
  enc::NodeTIEElement second;
  second.level = 0;
  enc::NodeNeighborsTIEElement entry;
  entry.level = 1;
  entry.bandwidth = 5;
  second.neighbors.insert_or_assign(12, entry);
  entry.level = 0;
  second.neighbors.insert_or_assign(2, entry);  // east-west: never a key
  store.put(ties::TIEID(South, 1, ties::NODETIE, 3), enc::TIEElement::node(second));
  auto m = bandwidth_modifiers(store.index(), 1, Logger::discard());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at(12), 205);
  EXPECT_FALSE(m->count(2));
}

}  // namespace

}  // namespace same_level_test
