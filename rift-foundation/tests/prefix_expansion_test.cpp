#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rift_foundation/dag_closure/closure.hpp"
#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace prefix_expansion_test {

namespace {

using namespace rift_test::fabric;
using rift_foundation::FlatSet;
using rift_foundation::dag_closure::ClosureNodeState;
using rift_foundation::dag_closure::compute_closure;
using rift_foundation::dag_closure::DAGClosureResult;
using rift_foundation::dag_closure::DAGComputationTypes;
using rift_foundation::dag_closure::expand_to_prefixes;
using rift_foundation::dag_closure::ExpandedPrefixes;
using rift_foundation::dag_closure::NeighborNextHopType;
using rift_foundation::runtime::Logger;

enc::IPPrefixType v4(uint32_t a, int8_t len) { return enc::IPPrefixType::v4(static_cast<int32_t>(a), len); }
enc::IPPrefixType v6(uint8_t first, int8_t len) {
  enc::Binary address(16, 0);
  address[0] = first;
  return enc::IPPrefixType::v6(address, len);
}
const enc::IPPrefixType DEFAULT_V4 = v4(0, 0);
const enc::IPPrefixType DEFAULT_V6 = v6(0, 0);

struct Entry {
  enc::IPPrefixType prefix;
  uint32_t distance;
  int32_t metric;
  uint32_t total;
  uint64_t first_hop;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend auto operator<=>(const Entry&, const Entry&) = default;
};

// Groups as lists of entries, each group sorted so tests can compare.
std::vector<std::vector<Entry>> groups(const ExpandedPrefixes& expanded) {
  std::vector<std::vector<Entry>> out;
  for (auto group : expanded) {
    std::vector<Entry> g;
    for (const auto& e : group) {
      EXPECT_EQ(e.distance, e.nexthops->distance);
      g.push_back({e.prefix, e.distance, e.metric, e.total, e.nexthops->nexthops.begin()->neighborid});
    }
    std::sort(g.begin(), g.end());
    out.push_back(g);
  }
  return out;
}

// Top 1 over spines 11 (cost 1) and 12 (cost 2); leaf 21 under both (11 at
// cost 10, 12 at cost 1), leaf 22 under 12. Leaves advertise North prefixes.
class Expansion : public ::testing::Test {
 protected:
  void SetUp() override {
    f.node(1, 2);
    f.node(11, 1);
    f.node(12, 1);
    f.node(21, 0);
    f.node(22, 0);
    f.link(1, 11, LinkOptions{}.without_link_ids());
    f.link(1, 12, LinkOptions{}.with_cost(2).without_link_ids());
    f.link(11, 21, LinkOptions{}.with_cost(10));
    f.link(12, 21, LinkOptions{}.with_cost(1));
    f.link(12, 22, LinkOptions{}.with_cost(1));
    f.at(21).north_prefixes = {{v6(0x20, 16), 1}, {v4(0x80000000, 8), 2}, {v4(0x0a000000, 8), 3}, {DEFAULT_V4, 1}};
    f.at(22).north_prefixes = {{v4(0x0a000000, 8), 4}, {DEFAULT_V6, 1000000000}};
    store = f.build();
    index = store.index();
  }
  DAGClosureResult closure(DAGComputationTypes variant = DAGComputationTypes::SPF) {
    return compute_closure(index, Logger::discard(), 1, CompassDirection::South, variant);
  }

  FabricBuilder f;
  TIEStore store;
  TIEIndex index;
};

TEST_F(Expansion, GroupsInPrefixOrder) {
  auto r = closure();
  auto g = groups(expand_to_prefixes(r, index, CompassDirection::North));
  // IPv4 by signed address: 128/8 before 0/0 before 10/8; then IPv6.
  std::vector<std::vector<Entry>> expected = {
      {{v4(0x80000000, 8), 3, 2, 5, 12}},
      {{DEFAULT_V4, 3, 1, 4, 12}},
      {{v4(0x0a000000, 8), 3, 3, 6, 12}, {v4(0x0a000000, 8), 3, 4, 7, 12}},
      {{DEFAULT_V6, 3, 1000000000, 1000000003, 12}},
      {{v6(0x20, 16), 3, 1, 4, 12}},
  };
  EXPECT_EQ(g, expected);
}

TEST_F(Expansion, OneEntryPerRecordOfEachDistance) {
  auto r = closure(DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER);
  FlatSet<enc::IPPrefixType> only{v4(0x80000000, 8)};
  auto g = groups(expand_to_prefixes(r, index, CompassDirection::North, nullptr, &only));
  std::vector<std::vector<Entry>> expected = {{{v4(0x80000000, 8), 3, 2, 5, 12}, {v4(0x80000000, 8), 11, 2, 13, 11}}};
  EXPECT_EQ(g, expected);
}

TEST_F(Expansion, SystemAndPrefixFilters) {
  auto r = closure();
  std::unordered_set<uint64_t> systems{22};
  auto by_system = groups(expand_to_prefixes(r, index, CompassDirection::North, &systems));
  ASSERT_EQ(by_system.size(), 2u);
  EXPECT_EQ(by_system[0][0].first_hop, 12u);
  FlatSet<enc::IPPrefixType> defaults{DEFAULT_V4, DEFAULT_V6};
  auto by_prefix = groups(expand_to_prefixes(r, index, CompassDirection::North, nullptr, &defaults));
  ASSERT_EQ(by_prefix.size(), 2u);
  EXPECT_EQ(by_prefix[0][0].prefix, DEFAULT_V4);
  EXPECT_EQ(by_prefix[1][0].prefix, DEFAULT_V6);
}

// Multipliers weigh default prefixes only, saturating.
TEST_F(Expansion, MultipliersOnDefaultPrefixes) {
  auto r = closure();
  struct Case {
    const char* name;
    std::unordered_map<uint64_t, uint8_t> multipliers;
    int32_t v4_default;
    int32_t v6_default;
    int32_t ten_from_21;
  };
  std::vector<Case> cases = {
      {"empty map", {}, 1, 1000000000, 3},
      {"leaf 21 times 3", {{21, 3}}, 3, 1000000000, 3},
      {"leaf 22 times 3 saturates", {{22, 3}}, 1, 2147483647, 3},
      {"other systems", {{99, 7}}, 1, 1000000000, 3},
  };
  for (const auto& c : cases) {
    auto g = groups(expand_to_prefixes(r, index, CompassDirection::North, nullptr, nullptr, &c.multipliers));
    EXPECT_EQ(g[1][0].metric, c.v4_default) << c.name;
    EXPECT_EQ(g[1][0].total, 3u + static_cast<uint32_t>(c.v4_default)) << c.name;
    EXPECT_EQ(g[2][0].metric, c.ten_from_21) << c.name;
    EXPECT_EQ(g[3][0].metric, c.v6_default) << c.name;
  }
  EXPECT_EQ(rift_foundation::dag_closure::weighted_metric(DEFAULT_V4, -1000000000, 3), -2147483647 - 1);
}

// Leaf 22's 10/8 at distance 3 and, pushed, at 4294967293: totals saturate,
// and a negative metric (another node's invalid input) yields nothing but a
// warning, whatever the multiplier.
TEST_F(Expansion, TotalsSaturateAndNegativeMetricsAreIgnored) {
  struct Case {
    const char* name;
    int32_t metric;
    std::vector<uint32_t> totals;
  };
  std::vector<Case> cases = {
      {"zero", 0, {3, 4294967293u}},
      {"fits exactly", 2, {5, 4294967295u}},
      {"saturates", 4, {7, 4294967295u}},
      {"largest", 2147483647, {2147483650u, 4294967295u}},
      {"negative", -5, {}},
      {"most negative", -2147483647 - 1, {}},
  };
  const auto prefix = v4(0x0a000000, 8);
  const ties::TIEID tieid(CompassDirection::North, 22, PREFIXTIE, 1);
  for (const auto& c : cases) {
    enc::PrefixTIEElement element;
    element.prefixes.insert_or_assign(prefix, enc::PrefixAttributes{c.metric});
    index.insert(store.replace(tieid, enc::TIEElement::prefixes(element)));
    auto r = closure();
    r.push(22, ClosureNodeState{{NeighborNextHopType{4294967293u, 0, 12}}, 4294967293u});
    FlatSet<enc::IPPrefixType> only{prefix};
    std::unordered_set<uint64_t> systems{22};
    std::unordered_map<uint64_t, uint8_t> multipliers{{22, 3}};
    rift_test::LogCapture capture;
    auto g = groups(expand_to_prefixes(r, index, CompassDirection::North, capture.logger(), &systems, &only,
                                       &multipliers));
    std::vector<uint32_t> totals;
    for (const auto& group : g) {
      for (const auto& e : group) totals.push_back(e.total);
    }
    std::sort(totals.begin(), totals.end());
    EXPECT_EQ(totals, c.totals) << c.name;
    auto bodies = capture.bodies();
    if (c.metric < 0) {
      ASSERT_EQ(bodies.size(), 1u) << c.name;
      EXPECT_EQ(bodies[0], fmt::format("WARN prefix Ipv4prefix(IPv4PrefixType {{ address: 167772160, prefixlen: 8 }}) "
                                       "originated by 22 has the negative metric {}: ignored",
                                       c.metric));
    } else {
      EXPECT_TRUE(bodies.empty()) << c.name;
    }
  }
}

TEST_F(Expansion, NothingFromEmptyResultsOriginOnlyOrDroppedTIEs) {
  DAGClosureResult empty;
  EXPECT_EQ(expand_to_prefixes(empty, index, CompassDirection::North).group_count(), 0u);

  TIEStore lone_store;
  FabricBuilder lone;
  lone.node(21, 0).north_prefixes = {{DEFAULT_V4, 1}};
  lone_store = lone.build();
  auto lone_index = lone_store.index();
  auto alone = compute_closure(lone_index, Logger::discard(), 21, CompassDirection::North, DAGComputationTypes::SPF);
  EXPECT_EQ(alone.len(), 1u);
  EXPECT_EQ(expand_to_prefixes(alone, lone_index, CompassDirection::North).group_count(), 0u);
  alone.push(21, ClosureNodeState{{NeighborNextHopType{1, 0, 21}}, 1});
  EXPECT_EQ(expand_to_prefixes(alone, lone_index, CompassDirection::North).group_count(), 1u);

  auto r = closure();
  store.drop(ties::TIEID(CompassDirection::North, 21, PREFIXTIE, 1));
  auto g = groups(expand_to_prefixes(r, index, CompassDirection::North));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0][0].first_hop, 12u);
}

// A fabric of 1,280 nodes: every leaf prefix once, in order, over every
// spine of the plane.
TEST(ExpansionFatTree, LargeFabricInPrefixOrder) {
  FatTreeOptions options;
  options.k = 32;
  options.prefixes_per_leaf = 3;
  options.multi_plane = false;
  auto tree = fat_tree(options);
  auto store = tree.fabric.build();
  auto index = store.index();
  auto r = compute_closure(index, Logger::discard(), tree.tops[0], CompassDirection::South, DAGComputationTypes::SPF);
  EXPECT_EQ(r.len(), 1 + tree.spines.size() + tree.leaves.size());
  auto expanded = expand_to_prefixes(r, index, CompassDirection::North);
  ASSERT_EQ(expanded.group_count(), tree.leaves.size() * 3);
  for (std::size_t i = 0; i < expanded.group_count(); ++i) {
    auto group = expanded.group(i);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(group[0].nexthops->nexthops.size(), 16u) << "every spine of the pod's plane";
    if (i > 0) {
      EXPECT_LT(expanded.group(i - 1)[0].prefix, group[0].prefix);
    }
  }
}

}  // namespace

}  // namespace prefix_expansion_test
