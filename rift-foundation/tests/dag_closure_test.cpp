/*
 * Tests the DAG closure computed over a TIE store's index. Small hand-built fabrics pin the rules
 * for directions, levels, costs, backlinks, link IDs and the three computation variants. Random
 * fabrics and fat trees are then compared against brute-force references built from a plain model
 * of the same node TIEs. random_fabric and drop_some fill the model and the store together, and
 * edges_from turns the model into the links a closure may use, for every reference. The last part
 * changes the store and index step by step and checks closures, same-level sets and bandwidth
 * modifiers against an index rebuilt from scratch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "rift_extended_structures/addressableheap.hpp"
#include "rift_foundation/dag_closure/closure.hpp"
#include "rift_foundation/dag_closure/same_level.hpp"
#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace rift_test::fabric;
using rift_foundation::dag_closure::ClosureNodeState;
using rift_foundation::dag_closure::ComputationNextHopsType;
using rift_foundation::dag_closure::compute_closure;
using rift_foundation::dag_closure::DAGClosureResult;
using rift_foundation::dag_closure::DAGComputationTypes;
using rift_foundation::dag_closure::NeighborNextHopType;
using rift_foundation::runtime::Logger;
using NH = NeighborNextHopType;

constexpr auto South = CompassDirection::South;
constexpr auto North = CompassDirection::North;

// The records of a system as (distance, next hops), farthest first.
std::vector<std::pair<uint32_t, std::vector<NH>>> records(const DAGClosureResult& r, uint64_t system) {
  std::vector<std::pair<uint32_t, std::vector<NH>>> out;
  // find returns null for a system the closure never reached, and that yields an empty list.
  const auto* heap = r.find(system);
  if (!heap) return out;
  for (const auto& rec : *heap)
    out.emplace_back(rec.distance, std::vector<NH>(rec.nexthops.begin(), rec.nexthops.end()));
  // Sorting by distance, highest first, gives an order that can be compared without depending on
  // the heap's internal layout.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first > b.first; });
  return out;
}

// Runs a closure on a fresh index of the store with logging discarded, using SPF unless a variant
// is given.
DAGClosureResult closure(const TIEStore& store, uint64_t origin, CompassDirection dir,
                         DAGComputationTypes variant = DAGComputationTypes::SPF) {
  return compute_closure(store.index(), Logger::discard(), origin, dir, variant);
}

// An origin with no node TIE at all gives an empty result. Exactly two debug lines are logged, the
// start and the missing-TIE notice, and each is tagged with a computation id.
TEST(Closure, OriginWithoutNodeTIEGivesEmptyResult) {
  FabricBuilder f;
  f.node(1, 0);
  rift_test::LogCapture capture;
  auto r = compute_closure(f.build().index(), capture.logger(), 99, North, DAGComputationTypes::SPF);
  EXPECT_EQ(r.len(), 0u);
  auto bodies = capture.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[0], testing::StartsWith("DEBG running North SPF graph closure on 1 nodes originating in 99, "
                                             "COMPUTATION_ID: C"));
  EXPECT_THAT(bodies[1], testing::StartsWith("DEBG no North self originated node TIE found, COMPUTATION_ID: C"));
}

// With only North node TIEs stored, the North closure finds no TIE for the origin in the slot it
// reads. It lists the origin with an empty record heap and goes no further.
TEST(Closure, OriginWithoutTIEInReadSlotIsAlone) {
  FabricBuilder f;
  f.node(1, 0);
  f.node(2, 1);
  f.link(1, 2);
  auto store = f.build(/*south=*/false, /*north=*/true);  // a North closure reads South node TIEs
  auto r = closure(store, 1, North);
  ASSERT_EQ(r.len(), 1u);
  ASSERT_TRUE(r.find(1));
  // The origin is present in the result but has no records.
  EXPECT_TRUE(r.find(1)->empty());
}

// Leaf 1 under spines 11 and 12, both under top 21.
TEST(Closure, EqualCostPathsUnite) {
  FabricBuilder f;
  f.node(1, 0);
  f.node(11, 1);
  f.node(12, 1);
  f.node(21, 2);
  f.link(1, 11);
  f.link(1, 12);
  f.link(11, 21);
  f.link(12, 21);
  auto r = closure(f.build(), 1, North);
  EXPECT_EQ(r.len(), 4u);
  EXPECT_EQ(records(r, 11), (decltype(records(r, 11)){{1, {NH{1, 4096, 11}}}}));
  EXPECT_EQ(records(r, 21), (decltype(records(r, 21)){{2, {NH{2, 4096, 11}, NH{2, 4097, 12}}}}));
}

// Top 1 over 11 (cost 1) and 12 (cost 2); 11 reaches leaf 30 at cost 10, 12
// at cost 1, found after the longer path.
TEST(Closure, ShorterPathFoundLaterReplacesOnlyUnderSPF) {
  FabricBuilder f;
  f.node(1, 2);
  f.node(11, 1);
  f.node(12, 1);
  f.node(30, 0);
  f.link(1, 11, LinkOptions{}.with_cost(1).without_link_ids());
  f.link(1, 12, LinkOptions{}.with_cost(2).without_link_ids());
  f.link(11, 30, LinkOptions{}.with_cost(10));
  f.link(12, 30, LinkOptions{}.with_cost(1));
  auto store = f.build();
  auto spf = closure(store, 1, South);
  EXPECT_EQ(records(spf, 30), (decltype(records(spf, 30)){{3, {NH{3, 0, 12}}}}));
  auto other = closure(store, 1, South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER);
  EXPECT_EQ(records(other, 30), (decltype(records(other, 30)){{11, {NH{11, 0, 11}}}, {3, {NH{3, 0, 12}}}}));
}

// An explicit cost of 0 removes the link, so 11 is never reached. A link with no cost counts as 1.
TEST(Closure, CostZeroIsNoLinkMissingCostIsOne) {
  FabricBuilder f;
  f.node(1, 2);
  f.node(11, 1);
  f.node(12, 1);
  f.link(1, 11, LinkOptions{}.with_cost(0));
  f.link(1, 12, LinkOptions{});
  auto r = closure(f.build(), 1, South);
  EXPECT_FALSE(r.find(11));
  EXPECT_EQ(records(r, 12), (decltype(records(r, 12)){{1, {NH{1, 4097, 12}}}}));
}

// 11's TIE doesn't list 1, so the link fails the backlink check and a debug line records why.
TEST(Closure, LinkWithoutBacklinkIsNotUsed) {
  FabricBuilder f;
  f.node(1, 2);
  f.node(11, 1);
  f.link(1, 11, LinkOptions{}.without_backlink());
  rift_test::LogCapture capture;
  auto r = compute_closure(f.build().index(), capture.logger(), 1, South, DAGComputationTypes::SPF);
  EXPECT_FALSE(r.find(11));
  auto bodies = capture.bodies();
  EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(), [](const std::string& b) {
    return b.starts_with("DEBG ------ no backlink in South direction from 11 to 1 or cost = 0");
  }));
}

// South goes to neighbours at or below the own level, North strictly above;
// a same-level neighbour never confirms a backlink.
TEST(Closure, LevelRules) {
  FabricBuilder f;
  f.node(1, 1);
  f.node(2, 1);  // east-west
  f.node(3, 0);
  f.node(4, 2);
  f.link(1, 2);
  f.link(1, 3);
  f.link(1, 4);
  auto store = f.build();
  auto south = closure(store, 1, South);
  EXPECT_FALSE(south.find(2));
  EXPECT_TRUE(south.find(3));
  EXPECT_FALSE(south.find(4));
  auto north = closure(store, 1, North);
  EXPECT_FALSE(north.find(2));
  EXPECT_FALSE(north.find(3));
  EXPECT_TRUE(north.find(4));
}

// The first hop already costs UINT32_MAX, so 3's distance clamps at UINT32_MAX rather than
// wrapping to 4. 4 stays clamped as well, since a wrap would make deep nodes look close.
TEST(Closure, DistancesSaturate) {
  FabricBuilder f;
  f.node(1, 3);
  f.node(2, 2);
  f.node(3, 1);
  f.node(4, 0);
  f.link(1, 2, LinkOptions{}.with_cost(-1));  // 4294967295 as an unsigned cost
  f.link(2, 3, LinkOptions{}.with_cost(5));
  f.link(3, 4, LinkOptions{}.with_cost(2147483647));
  auto r = closure(f.build(), 1, South);
  ASSERT_EQ(records(r, 3).size(), 1u);
  EXPECT_EQ(records(r, 3)[0].first, 4294967295u);
  EXPECT_EQ(records(r, 4)[0].first, 4294967295u);
}

// The origin gives one next hop per local link id. Two pairs give two hops to 11, a missing list
// gives interface 0 to 12, and an empty list gives no hop to 13. 13 and the 20 reached through it
// therefore have empty record heaps.
TEST(Closure, NextHopsFromOriginLinkIDs) {
  FabricBuilder f;
  f.node(1, 2);
  f.node(11, 1);
  f.node(12, 1);
  f.node(13, 1);
  f.node(20, 0);
  f.link(1, 11);
  f.link(1, 12, LinkOptions{}.without_link_ids());
  f.link(1, 13);
  f.link(13, 20);
  // The first member of each pair is the local id, which becomes the next hop's interface.
  f.at(1).neighbors.get(11)->link_ids = rift_foundation::FlatSet<enc::LinkIDPair>{{4097, 1}, {4098, 2}};
  f.at(1).neighbors.get(13)->link_ids = rift_foundation::FlatSet<enc::LinkIDPair>{};
  auto r = closure(f.build(), 1, South);
  EXPECT_EQ(records(r, 11), (decltype(records(r, 11)){{1, {NH{1, 4097, 11}, NH{1, 4098, 11}}}}));
  EXPECT_EQ(records(r, 12), (decltype(records(r, 12)){{1, {NH{1, 0, 12}}}}));
  ASSERT_TRUE(r.find(13));
  EXPECT_TRUE(r.find(13)->empty()) << "an empty link list gives no next hop";
  ASSERT_TRUE(r.find(20));
  EXPECT_TRUE(r.find(20)->empty());
}

// 11 lists itself as a neighbour. The entry is skipped, so only 1 and 11 appear, under both SPF
// and ALL_PATHS.
TEST(Closure, SelfListedNodeIsSkippedEvenUnderAllPaths) {
  FabricBuilder f;
  f.node(1, 2);
  f.node(11, 1);
  f.link(1, 11);
  enc::NodeNeighborsTIEElement self;
  self.level = 1;
  f.at(11).neighbors.insert_or_assign(11, self);
  auto store = f.build();
  for (auto variant : {DAGComputationTypes::SPF, DAGComputationTypes::ALL_PATHS}) {
    auto r = closure(store, 1, South, variant);
    EXPECT_EQ(r.len(), 2u);
  }
}

// Levels reported inconsistently make a cycle 1 -> 2 -> 1 that every
// variant must leave.
TEST(Closure, AllPathsEndsOnCycles) {
  FabricBuilder f;
  f.node(1, 5);
  f.node(2, 7);
  f.node(3, 0);
  f.link(1, 2);
  f.link(2, 3);
  f.at(1).neighbors.get(2)->level = 3;
  f.at(2).neighbors.get(1)->level = 4;
  auto store = f.build();
  for (auto variant : {DAGComputationTypes::SPF, DAGComputationTypes::ALL_PATHS}) {
    auto r = closure(store, 1, South, variant);
    EXPECT_EQ(r.len(), 3u);
    EXPECT_TRUE(r.find(3));
  }
}

// A diamond with unequal branches: ALL_PATHS keeps both ways to the leaf.
TEST(Closure, AllPathsKeepsLongerPaths) {
  FabricBuilder f;
  f.node(1, 2);
  f.node(11, 1);
  f.node(12, 1);
  f.node(30, 0);
  f.link(1, 11, LinkOptions{}.without_link_ids());
  f.link(1, 12, LinkOptions{}.without_link_ids());
  f.link(11, 30, LinkOptions{}.with_cost(1));
  f.link(12, 30, LinkOptions{}.with_cost(4));
  auto r = closure(f.build(), 1, South, DAGComputationTypes::ALL_PATHS);
  EXPECT_EQ(records(r, 30), (decltype(records(r, 30)){{5, {NH{5, 0, 12}}}, {2, {NH{2, 0, 11}}}}));
  EXPECT_EQ(r.find(30)->front().distance, 5u) << "the farthest record is on top";
}

// EastWest is refused by an assertion, and so is SPF_OTHER_NODE_IN_LAYER going North. The expected
// texts are regular expressions, so the || is escaped.
TEST(ClosureDeathTest, WrongDirectionOrVariant) {
  TIEIndex index;
  EXPECT_DEATH(compute_closure(index, Logger::discard(), 1, CompassDirection::EastWest, DAGComputationTypes::SPF),
               "assertion failed: dir == CompassDirection::North \\|\\| dir == CompassDirection::South");
  EXPECT_DEATH(compute_closure(index, Logger::discard(), 1, North, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER),
               "DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER");
}

// push ignores a system the result doesn't already hold. For a known system it keeps the largest
// distance at the front, so pushing 1, then 7, then 3 leaves 7 on top.
TEST(ClosureResult, PushKeepsMaxHeapAndDropsUnknownSystems) {
  FabricBuilder f;
  f.node(1, 0);
  auto r = closure(f.build(), 1, South);
  ASSERT_EQ(r.len(), 1u);
  r.push(2, ClosureNodeState{{NH{1, 0, 2}}, 1});
  EXPECT_EQ(r.len(), 1u);
  EXPECT_FALSE(r.find(2));
  r.push(1, ClosureNodeState{{NH{1, 0, 1}}, 1});
  r.push(1, ClosureNodeState{{NH{7, 0, 1}}, 7});
  r.push(1, ClosureNodeState{{NH{3, 0, 1}}, 3});
  EXPECT_EQ(r.find(1)->front().distance, 7u);
  // The ignored push of 2 left no trace, so 1 is the only reached system.
  EXPECT_EQ(rift_foundation::dag_closure::reached_systems(r), (std::unordered_set<uint64_t>{1}));
}

// Next hops are grouped by neighbour, each with its distance and its set of interface ids.
TEST(ClosureResult, LinksPerSystem) {
  std::vector<NH> hops = {{2, 4096, 11}, {2, 4097, 11}, {2, 4098, 12}};
  auto links = rift_foundation::dag_closure::links_per_system(hops);
  EXPECT_EQ(links->to_string(),
            "LinksPerSystemWithDistance({11: (2, LinkIDSet { links: {4096, 4097} }), 12: (2, LinkIDSet { links: "
            "{4098} })})");
}

// ---- against a brute-force reference on random fabrics ----------------------------

struct ModelTIE {
  CompassDirection dir;
  uint32_t tienr;
  enc::NodeTIEElement element;
  // Cleared by drop_some when the TIE is dropped from the store. The references then ignore it,
  // and the closure, whose index was taken before the drop, must ignore it as well.
  bool alive;
};
using Model = std::map<uint64_t, std::vector<ModelTIE>>;

// The model mirrors the store TIE for TIE, so the references see exactly what the closure reads.
struct RandomFabric {
  Model model;
  TIEStore store;
  uint64_t origin;
};

// 3 to 12 nodes on levels 0 to 3, random links with missing, zero and odd
// costs, link ID lists that are missing, empty or doubled, missing
// backlinks, wrongly reported levels, nodes with a TIE in one direction only,
// node TIEs split in two, and dropped entries.
RandomFabric random_fabric(std::mt19937& rng) {
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int n = pick(3, 12);
  std::vector<uint64_t> ids;
  std::map<uint64_t, int16_t> level;
  for (int i = 0; i < n; ++i) {
    // Ids are drawn from 1 to 40 and repeats are skipped, so the fabric can hold fewer than n
    // nodes.
    uint64_t id = static_cast<uint64_t>(pick(1, 40));
    if (level.count(id)) continue;
    ids.push_back(id);
    level[id] = static_cast<int16_t>(pick(0, 3));
  }
  std::map<uint64_t, enc::NodeTIEElement> elements;
  for (auto id : ids) elements[id].level = level[id];
  int links = pick(n, 3 * n);
  for (int l = 0; l < links; ++l) {
    uint64_t a = ids[pick(0, static_cast<int>(ids.size()) - 1)];
    uint64_t b = ids[pick(0, static_cast<int>(ids.size()) - 1)];
    // A self-link is kept only one time in five, which exercises the rule that skips self-listed
    // neighbours.
    if (a == b && !chance(0.2)) continue;
    auto entry = [&](uint64_t to) {
      enc::NodeNeighborsTIEElement e;
      // One entry in ten reports a random level for the neighbour instead of its true level.
      e.level = chance(0.1) ? static_cast<int16_t>(pick(0, 3)) : level[to];
      // The cost is left out one time in five. When present, it is 0 one time in ten and otherwise
      // 1 to 4.
      if (!chance(0.2)) e.cost = chance(0.1) ? 0 : pick(1, 4);
      if (!chance(0.15)) {
        rift_foundation::FlatSet<enc::LinkIDPair> pairs;
        // An empty link id list appears one time in ten; otherwise the list has one or two pairs,
        // which may coincide.
        int count = chance(0.1) ? 0 : pick(1, 2);
        for (int i = 0; i < count; ++i) pairs.insert({pick(4096, 4100), pick(1, 5)});
        e.link_ids = pairs;
      }
      return e;
    };
    // insert_or_assign overwrites an earlier entry for the same pair instead of adding a second
    // one.
    elements[a].neighbors.insert_or_assign(static_cast<int64_t>(b), entry(b));
    // The reverse entry is left out 15% of the time, which leaves a link without its backlink.
    if (!chance(0.15)) elements[b].neighbors.insert_or_assign(static_cast<int64_t>(a), entry(a));
  }
  RandomFabric out;
  for (auto id : ids) {
    for (auto dir : {South, North}) {
      // A node's TIE in a direction is left out 8% of the time, the origin's included.
      if (chance(0.08)) continue;
      std::vector<ModelTIE> ties_of_dir;
      if (chance(0.2)) {
        // Split the neighbours over TIE numbers 0 and 1.
        enc::NodeTIEElement first = elements[id];
        enc::NodeTIEElement second = elements[id];
        first.neighbors.clear();
        second.neighbors.clear();
        for (const auto& [nb, e] : elements[id].neighbors)
          (chance(0.5) ? first : second).neighbors.insert_or_assign(nb, e);
        ties_of_dir.push_back({dir, 0, first, true});
        ties_of_dir.push_back({dir, 1, second, true});
      } else {
        ties_of_dir.push_back({dir, 0, elements[id], true});
      }
      for (auto& t : ties_of_dir) {
        out.store.put(ties::TIEID(dir, id, ties::NODETIE, t.tienr), enc::TIEElement::node(t.element));
        out.model[id].push_back(t);
      }
    }
  }
  // The index is taken before some entries are dropped.
  out.origin = ids[pick(0, static_cast<int>(ids.size()) - 1)];
  return out;
}

// Removes about 5% of the non-origin TIEs from both the store and the model, so the two stay in
// step. The origin's TIEs are never dropped.
void drop_some(RandomFabric& f, std::mt19937& rng) {
  for (auto& [id, tie_list] : f.model) {
    for (auto& t : tie_list) {
      if (id != f.origin && std::bernoulli_distribution(0.05)(rng)) {
        t.alive = false;
        f.store.drop(ties::TIEID(t.dir, id, ties::NODETIE, t.tienr));
      }
    }
  }
}

struct Edge {
  uint64_t from;
  uint64_t to;
  uint32_t cost;
  std::vector<uint32_t> links;  // from the origin only
  // True when the entry had no link id list at all, which gives a single next hop on interface 0.
  // An empty list gives no next hop.
  bool no_link_ids;
};

// Addition clamped at UINT32_MAX: sat(UINT32_MAX-2, 5) checks 5 > 2 and returns UINT32_MAX.
uint32_t sat(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

// Every usable link of the model, in the order the closure visits them.
std::vector<Edge> edges_from(const Model& m, const std::vector<uint64_t>& nodes, uint64_t x, uint64_t origin,
                             CompassDirection dir, DAGComputationTypes variant) {
  const CompassDirection reverse = ties::reverse(dir);
  // Nodes read their TIE in the reverse direction, except the origin under
  // SPF_OTHER_NODE_IN_LAYER, which reads its South TIE.
  const CompassDirection slot =
      (x == origin && variant == DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER) ? South : reverse;
  std::vector<Edge> out;
  auto it = m.find(x);
  if (it == m.end()) return out;
  std::vector<const ModelTIE*> sorted;
  for (const auto& t : it->second) {
    if (t.alive && t.dir == slot) sorted.push_back(&t);
  }
  // TIEs are visited in order of TIE number, and neighbours within a TIE in map order.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->tienr < b->tienr; });
  for (const auto* t : sorted) {
    // Levels are compared as unsigned 16-bit values.
    const auto le = static_cast<uint16_t>(t->element.level);
    for (const auto& [nbk, a] : t->element.neighbors) {
      auto nb = static_cast<uint64_t>(nbk);
      auto nl = static_cast<uint16_t>(a.level);
      // North keeps only neighbours strictly above x's level, and South only those at or below it.
      if (dir == North ? !(nl > le) : !(nl <= le)) continue;
      // Neighbours with no model TIE are skipped. nodes is sorted, so a binary search finds them.
      if (!std::binary_search(nodes.begin(), nodes.end(), nb)) continue;
      // A missing cost counts as 1, and an explicit 0 removes the link.
      uint32_t cost = a.cost ? static_cast<uint32_t>(*a.cost) : 1;
      if (cost == 0) continue;
      // A backlink needs a live TIE of the neighbour in the reverse direction, at a level
      // different from x's, that lists x.
      bool back = false;
      if (auto nt = m.find(nb); nt != m.end()) {
        for (const auto& bt : nt->second) {
          if (bt.alive && bt.dir == reverse && static_cast<uint16_t>(bt.element.level) != le &&
              bt.element.neighbors.contains(static_cast<int64_t>(x)))
            back = true;
        }
      }
      if (!back) continue;
      Edge e{x, nb, cost, {}, !a.link_ids.has_value()};
      if (a.link_ids) {
        for (const auto& p : *a.link_ids) e.links.push_back(static_cast<uint32_t>(p.local_id));
      }
      out.push_back(e);
    }
  }
  return out;
}

// Ids in ascending order, since std::map iterates by key. Callers binary-search this list.
std::vector<uint64_t> node_list(const Model& m) {
  std::vector<uint64_t> nodes;
  for (const auto& [id, _] : m) nodes.push_back(id);
  return nodes;
}

using Expected = std::map<uint64_t, std::map<uint32_t, std::set<std::tuple<uint64_t, uint32_t, uint32_t>>>>;

// The (neighbour, interface, distance) triples for a link that leaves the origin.
std::set<std::tuple<uint64_t, uint32_t, uint32_t>> origin_hops(const Edge& e) {
  std::set<std::tuple<uint64_t, uint32_t, uint32_t>> out;
  if (e.no_link_ids) out.insert({e.to, 0u, e.cost});
  for (auto l : e.links) out.insert({e.to, l, e.cost});
  return out;
}

// Plain SPF: Bellman-Ford distances, then next hops as the union over every
// predecessor on a shortest path.
Expected reference_spf(const Model& m, uint64_t origin, CompassDirection dir) {
  auto nodes = node_list(m);
  Expected out;
  if (!m.count(origin)) return out;
  std::map<uint64_t, std::vector<Edge>> edges;
  for (auto x : nodes) edges[x] = edges_from(m, nodes, x, origin, dir, DAGComputationTypes::SPF);
  std::map<uint64_t, uint32_t> dist;
  dist[origin] = 0;
  // Relaxes every edge until nothing changes. Distances only fall, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [x, list] : edges) {
      if (!dist.count(x)) continue;
      for (auto& e : list) {
        // The origin keeps distance 0, even when an edge leads back to it.
        if (e.to == origin) continue;
        uint32_t nd = sat(dist[x], e.cost);
        if (!dist.count(e.to) || nd < dist[e.to]) {
          dist[e.to] = nd;
          changed = true;
        }
      }
    }
  }
  std::map<uint64_t, std::vector<const Edge*>> incoming;
  for (auto& [x, list] : edges) {
    for (auto& e : list) incoming[e.to].push_back(&e);
  }
  std::vector<uint64_t> order;
  for (auto& [x, _] : dist) order.push_back(x);
  // Nodes are handled by increasing distance, so a predecessor with a strictly smaller distance
  // has its hops complete before they are copied.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return dist[a] < dist[b]; });
  std::map<uint64_t, std::set<std::tuple<uint64_t, uint32_t, uint32_t>>> hops;
  for (auto y : order) {
    // hops[y] is created even when it stays empty, so a reached node with no next hop still
    // appears.
    hops[y];
    if (y == origin) continue;
    for (const Edge* e : incoming[y]) {
      const uint64_t x = e->from;
      // Only edges that lie on a shortest path count, and x == y excludes self-links.
      if (!dist.count(x) || x == y || sat(dist[x], e->cost) != dist[y]) continue;
      if (x == origin) {
        for (auto& h : origin_hops(*e)) hops[y].insert(h);
      } else {
        for (auto& [nb, intf, d] : hops[x]) {
          // A hop whose neighbour is y itself isn't passed on to y.
          if (nb != y) hops[y].insert({nb, intf, dist[y]});
        }
      }
    }
  }
  // Every reached system gets an entry, but only a non-empty hop set becomes a record at its
  // distance.
  for (auto& [y, set] : hops) {
    out[y];
    if (!set.empty()) out[y][dist[y]] = set;
  }
  return out;
}

// The closure's own rules replayed naively with std::set and the same heap,
// for the variants whose outcome depends on the order of arrival.
Expected reference_replay(const Model& m, uint64_t origin, CompassDirection dir, DAGComputationTypes variant) {
  auto nodes = node_list(m);
  Expected out;
  auto at = std::lower_bound(nodes.begin(), nodes.end(), origin);
  if (at == nodes.end() || *at != origin) return out;
  const std::size_t n = nodes.size();
  std::vector<uint32_t> dist(n, UINT32_MAX);
  std::vector<std::set<std::tuple<uint64_t, uint32_t, uint32_t>>> hops(n);
  std::vector<bool> visited(n, false);
  // Heap handles are positions in the sorted nodes list, and keys are distances.
  rift_extended_structures::addressableheap::AddressableHeap heap(n);
  heap.insert(static_cast<std::size_t>(at - nodes.begin()), 0);
  while (auto top = heap.pop()) {
    std::size_t h = top->handle;
    visited[h] = true;
    uint64_t x = nodes[h];
    for (auto& e : edges_from(m, nodes, x, origin, dir, variant)) {
      std::size_t g = static_cast<std::size_t>(std::lower_bound(nodes.begin(), nodes.end(), e.to) - nodes.begin());
      // A node that has already been popped is never updated again.
      if (visited[g]) continue;
      uint32_t nd = sat(top->key, e.cost);
      if (!heap.contains(g)) {
        heap.insert(g, nd);
      } else {
        heap.decrease_key(g, nd);
      }
      // A longer arrival is ignored, while an equal one adds its hops to the existing set.
      if (nd > dist[g]) continue;
      std::set<std::tuple<uint64_t, uint32_t, uint32_t>> cand;
      if (x == origin) {
        cand = origin_hops(e);
      } else {
        for (auto& [nb, intf, d] : hops[h]) {
          if (nb != e.to) cand.insert({nb, intf, nd});
        }
      }
      // Only SPF discards the hops of an earlier, longer arrival. The other variants keep them,
      // which gives records at several distances.
      if (nd < dist[g] && variant == DAGComputationTypes::SPF) hops[g].clear();
      hops[g].insert(cand.begin(), cand.end());
      dist[g] = nd;
    }
  }
  // Nodes never popped are left out. Hops are grouped by the distance each hop carries.
  for (std::size_t h = 0; h < n; ++h) {
    if (!visited[h]) continue;
    auto& per = out[nodes[h]];
    for (auto& hop : hops[h]) per[std::get<2>(hop)].insert(hop);
  }
  return out;
}

// Flattens a result into the same shape as the references. On the way it checks that each distance
// has one record, that every hop carries its record's distance, and that each heap is ordered
// largest first.
Expected actual(const DAGClosureResult& r) {
  Expected out;
  for (const auto& [system, heap] : r) {
    auto& per = out[system];
    for (const auto& rec : heap) {
      EXPECT_FALSE(per.count(rec.distance)) << "two records at one distance";
      for (const auto& h : rec.nexthops) {
        EXPECT_EQ(h.distance, rec.distance);
        per[rec.distance].insert({h.neighborid, h.interface, h.distance});
      }
    }
    // Index i's parent is at (i-1)/2, the usual binary heap layout in array order.
    for (std::size_t i = 1; i < heap.size(); ++i) EXPECT_LE(heap[i].distance, heap[(i - 1) / 2].distance);
  }
  return out;
}

// 400 random fabrics. SPF in both directions must match both references, and the South
// SPF_OTHER_NODE_IN_LAYER closure must match the replay.
TEST(ClosureAgainstReference, RandomSmallFabrics) {
  std::mt19937 rng(20261212);
  int nontrivial = 0;
  for (int round = 0; round < 400; ++round) {
    auto f = random_fabric(rng);
    // The index is taken before drop_some, so the closure must notice drops made to the store
    // after the index was built.
    auto index = f.store.index();
    drop_some(f, rng);
    for (auto dir : {South, North}) {
      auto r = compute_closure(index, Logger::discard(), f.origin, dir, DAGComputationTypes::SPF);
      auto got = actual(r);
      ASSERT_EQ(got, reference_spf(f.model, f.origin, dir)) << "round " << round << " SPF " << ties::to_string(dir);
      ASSERT_EQ(got, reference_replay(f.model, f.origin, dir, DAGComputationTypes::SPF)) << "round " << round;
      // Counts closures that reached more than the origin and one neighbour, so the final check
      // shows that the fabrics were not trivial.
      if (r.len() > 2) ++nontrivial;
      if (round % 10 == 0) {
        // Debug output takes another road through the neighbour lists.
        rift_test::LogCapture capture;
        auto logged = compute_closure(index, capture.logger(), f.origin, dir, DAGComputationTypes::SPF);
        ASSERT_EQ(actual(logged), got) << "round " << round << " with debug output";
        ASSERT_FALSE(capture.lines().empty());
      }
    }
    auto other =
        compute_closure(index, Logger::discard(), f.origin, South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER);
    ASSERT_EQ(actual(other), reference_replay(f.model, f.origin, South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER))
        << "round " << round << " SPF_OTHER_NODE_IN_LAYER";
  }
  EXPECT_GT(nontrivial, 100) << "the random fabrics should mostly reach beyond the origin's neighbours";
}

// Every node's element is stored in both directions as TIE number 0, so the model needs no split
// TIEs. Even seeds build multi-plane trees.
TEST(ClosureAgainstReference, FatTreesWithMissingBacklinksAndCosts) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    FatTreeOptions options;
    options.k = 4;
    options.multi_plane = seed % 2 == 0;
    options.missing_backlink = 0.1;
    options.max_cost = 3;
    options.seed = seed;
    auto tree = fat_tree(options);
    auto store = tree.fabric.build();
    Model model;
    for (const auto& [id, _] : tree.fabric.nodes()) {
      for (auto dir : {South, North}) model[id].push_back({dir, 0, tree.fabric.node_element(id), true});
    }
    auto index = store.index();
    for (auto [origin, dir] : {std::pair{tree.leaves[0], North}, std::pair{tree.tops[0], South},
                               std::pair{tree.spines[1], South}, std::pair{tree.spines[1], North}}) {
      auto r = compute_closure(index, Logger::discard(), origin, dir, DAGComputationTypes::SPF);
      EXPECT_EQ(actual(r), reference_spf(model, origin, dir)) << "seed " << seed;
    }
  }
}


// ALL_PATHS replayed naively: visited nodes are relaxed and queued again, a
// node is entered at most once per node, and next hops only ever add up.
// `bounded` tells whether that limit cut the replay short.
Expected reference_all_paths(const Model& m, uint64_t origin, CompassDirection dir, bool& bounded) {
  auto nodes = node_list(m);
  Expected out;
  bounded = false;
  auto at = std::lower_bound(nodes.begin(), nodes.end(), origin);
  if (at == nodes.end() || *at != origin) return out;
  const std::size_t n = nodes.size();
  std::vector<std::set<std::tuple<uint64_t, uint32_t, uint32_t>>> hops(n);
  std::vector<std::set<std::tuple<uint64_t, uint32_t, uint32_t>>> collected(n);
  std::vector<std::size_t> entered(n, 0);
  rift_extended_structures::addressableheap::AddressableHeap heap(n);
  heap.insert(static_cast<std::size_t>(at - nodes.begin()), 0);
  while (auto top = heap.pop()) {
    std::size_t h = top->handle;
    ++entered[h];
    // collected keeps the hops a node held at each of its entries. Hops added after its last entry
    // are not reported.
    collected[h].insert(hops[h].begin(), hops[h].end());
    uint64_t x = nodes[h];
    for (auto& e : edges_from(m, nodes, x, origin, dir, DAGComputationTypes::ALL_PATHS)) {
      std::size_t g = static_cast<std::size_t>(std::lower_bound(nodes.begin(), nodes.end(), e.to) - nodes.begin());
      uint32_t nd = sat(top->key, e.cost);
      if (!heap.contains(g)) {
        // A node already entered n times is not queued again, and bounded records that this limit
        // was hit.
        if (entered[g] >= n) {
          bounded = true;
          continue;
        }
        heap.insert(g, nd);
      } else {
        heap.decrease_key(g, nd);
      }
      if (x == origin) {
        auto from_origin = origin_hops(e);
        hops[g].insert(from_origin.begin(), from_origin.end());
      } else {
        // The copy is needed because g equals h on a self-link, and inserting would then change
        // the set being read.
        for (auto& [nb, intf, d] : std::set(hops[h])) {
          if (nb != e.to) hops[g].insert({nb, intf, nd});
        }
      }
    }
  }
  for (std::size_t h = 0; h < n; ++h) {
    if (entered[h] == 0) continue;
    auto& per = out[nodes[h]];
    for (auto& hop : collected[h]) per[std::get<2>(hop)].insert(hop);
  }
  return out;
}

// Per system, the first hops (neighbour and local link) of every simple path
// from the origin over the links a closure may take.
std::map<uint64_t, std::set<std::pair<uint64_t, uint32_t>>> first_hops_of_paths(const Model& m, uint64_t origin,
                                                                                CompassDirection dir) {
  auto nodes = node_list(m);
  std::map<uint64_t, std::set<std::pair<uint64_t, uint32_t>>> out;
  if (!m.count(origin)) return out;
  out[origin];
  // The nodes on the current path; skipping them keeps every path simple.
  std::set<uint64_t> on_path{origin};
  std::function<void(uint64_t, const std::set<std::pair<uint64_t, uint32_t>>&)> walk =
      [&](uint64_t x, const std::set<std::pair<uint64_t, uint32_t>>& first) {
        for (auto& e : edges_from(m, nodes, x, origin, dir, DAGComputationTypes::ALL_PATHS)) {
          if (on_path.count(e.to)) continue;
          std::set<std::pair<uint64_t, uint32_t>> hops;
          if (x == origin) {
            for (auto& [nb, intf, d] : origin_hops(e)) hops.insert({nb, intf});
          } else {
            for (auto& hop : first) {
              if (hop.first != e.to) hops.insert(hop);
            }
          }
          out[e.to].insert(hops.begin(), hops.end());
          // The node is added before recursing and removed afterwards, so sibling branches can
          // pass through it again.
          on_path.insert(e.to);
          walk(e.to, hops);
          on_path.erase(e.to);
        }
      };
  walk(origin, {});
  return out;
}

TEST(ClosureAgainstReference, AllPathsOnRandomGraphsWithCycles) {
  std::mt19937 rng(1212);
  int with_paths = 0;
  int checked_against_paths = 0;
  for (int round = 0; round < 300; ++round) {
    auto f = random_fabric(rng);
    auto index = f.store.index();
    drop_some(f, rng);
    for (auto dir : {South, North}) {
      auto r = compute_closure(index, Logger::discard(), f.origin, dir, DAGComputationTypes::ALL_PATHS);
      auto got = actual(r);
      bool bounded = false;
      ASSERT_EQ(got, reference_all_paths(f.model, f.origin, dir, bounded))
          << "round " << round << " " << ties::to_string(dir);
      if (r.len() > 2) ++with_paths;
      // Once the entry limit has cut the replay short, hops may be missing, so only unbounded
      // rounds are compared with the path enumeration.
      if (bounded) continue;
      // Unless a node was entered as often as there are nodes, every simple
      // path's first hop reaches its end, and nothing else does.
      std::map<uint64_t, std::set<std::pair<uint64_t, uint32_t>>> seen;
      // Distances are dropped here, and only neighbour and interface pairs are compared.
      for (const auto& [system, per] : got) {
        auto& hops = seen[system];
        for (const auto& [d, set] : per) {
          for (const auto& [nb, intf, dd] : set) hops.insert({nb, intf});
        }
      }
      ASSERT_EQ(seen, first_hops_of_paths(f.model, f.origin, dir)) << "round " << round;
      ++checked_against_paths;
    }
  }
  EXPECT_GT(with_paths, 100);
  // Ensures that most rounds were compared against the full path enumeration, not skipped as
  // bounded.
  EXPECT_GT(checked_against_paths, 400);
}

// A single-plane fat tree of 720 nodes with random costs and missing
// backlinks: next-hop sets of several members on every path.
TEST(ClosureAgainstReference, LargeSinglePlaneFatTree) {
  FatTreeOptions options;
  options.k = 24;
  options.multi_plane = false;
  options.missing_backlink = 0.02;
  options.max_cost = 3;
  options.seed = 24;
  auto tree = fat_tree(options);
  auto store = tree.fabric.build();
  Model model;
  for (const auto& [id, _] : tree.fabric.nodes()) {
    for (auto dir : {South, North}) model[id].push_back({dir, 0, tree.fabric.node_element(id), true});
  }
  // Confirms that the tree really is large before any comparison runs.
  ASSERT_GE(model.size(), 512u);
  auto index = store.index();
  std::size_t largest_set = 0;
  for (auto [origin, dir] : {std::pair{tree.leaves[0], North}, std::pair{tree.tops[0], South},
                             std::pair{tree.spines[5], South}, std::pair{tree.spines[5], North},
                             std::pair{tree.leaves[100], North}}) {
    auto r = compute_closure(index, Logger::discard(), origin, dir, DAGComputationTypes::SPF);
    auto got = actual(r);
    EXPECT_GT(got.size(), 1u);
    EXPECT_EQ(got, reference_spf(model, origin, dir)) << "from " << origin << " " << ties::to_string(dir);
    for (const auto& [system, heap] : r) {
      for (const auto& record : heap) largest_set = std::max(largest_set, record.nexthops.size());
    }
  }
  // A set larger than 3 shows that wide equal-cost unions were exercised.
  EXPECT_GT(largest_set, 3u);
  auto other =
      compute_closure(index, Logger::discard(), tree.spines[7], South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER);
  EXPECT_EQ(actual(other),
            reference_replay(model, tree.spines[7], South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER));
}

// ---- the index's adjacency table follows every change made through it ----------

// Everything the table serves, from `kept` (updated step by step) and from
// a table built afresh from the same references, for every origin.
void expect_same_as_rebuilt(const TIEIndex& kept, const std::vector<uint64_t>& origins, const std::string& step) {
  // Built by inserting every node TIE reference the kept index holds, in both directions.
  TIEIndex rebuilt;
  for (auto dir : {South, North}) {
    for (const auto& [originator, tie_map] : kept.index(ties::NODETIE, dir)) {
      for (const auto& [id, ref] : tie_map) rebuilt.insert(ref);
    }
  }
  // A copy whose node slot was reached for writing: its readers build their
  // own table from the entries.
  TIEIndex stale = kept;
  (void)stale.index(ties::NODETIE, South);
  const auto logger = Logger::discard();
  using rift_foundation::dag_closure::bandwidth_modifiers;
  using rift_foundation::dag_closure::nodes_at_same_level;
  for (uint64_t origin : origins) {
    // Five direction and variant pairs; SPF_OTHER_NODE_IN_LAYER appears only with South.
    for (auto [dir, variant] : {std::pair{South, DAGComputationTypes::SPF}, std::pair{North, DAGComputationTypes::SPF},
                                std::pair{South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER},
                                std::pair{South, DAGComputationTypes::ALL_PATHS},
                                std::pair{North, DAGComputationTypes::ALL_PATHS}}) {
      auto expected = actual(compute_closure(rebuilt, logger, origin, dir, variant));
      ASSERT_EQ(actual(compute_closure(kept, logger, origin, dir, variant)), expected)
          << step << ": from " << origin << " " << ties::to_string(dir) << " " << to_string(variant);
      ASSERT_EQ(actual(compute_closure(stale, logger, origin, dir, variant)), expected) << step << " (stale)";
    }
    // Same-level sets are compared with connected_only both on and off, as text, with none
    // standing for no result.
    for (bool connected_only : {true, false}) {
      auto text = [&](const TIEIndex& index) {
        auto c = nodes_at_same_level(index, logger, origin, connected_only);
        return c ? c->to_string() : std::string("none");
      };
      ASSERT_EQ(text(kept), text(rebuilt)) << step << ": same level of " << origin;
      ASSERT_EQ(text(stale), text(rebuilt)) << step << ": same level of " << origin << " (stale)";
    }
    ASSERT_EQ(bandwidth_modifiers(kept, origin, logger), bandwidth_modifiers(rebuilt, origin, logger))
        << step << ": bandwidth of " << origin;
  }
}

// Each step changes the store, and usually the index, and then every origin is compared against a
// rebuilt index. Origin 4000000 only gains TIEs in a later step, so until then it acts as an
// unknown origin.
TEST(ClosureFollowsIndex, EveryChangeThroughTheIndex) {
  FatTreeOptions options;
  options.k = 4;
  options.max_cost = 3;
  options.bandwidth = 10;
  auto tree = fat_tree(options);
  auto store = tree.fabric.build();
  TIEIndex index = store.index();
  std::vector<uint64_t> origins;
  for (const auto& [id, _] : tree.fabric.nodes()) origins.push_back(id);
  origins.push_back(4000000);
  const uint64_t spine = tree.spines[0];
  const uint64_t leaf = tree.leaves[0];
  const uint64_t top = tree.tops[0];
  auto element = [&](uint64_t id) { return tree.fabric.node_element(id); };
  auto node_tie = [](CompassDirection dir, uint64_t id, uint32_t nr = 0) {
    return ties::TIEID(dir, id, ties::NODETIE, nr);
  };

  struct Step {
    std::string name;
    std::function<void()> apply;
  };
  std::vector<Step> steps = {
      {"a spine's South TIE replaced without one leaf",
       [&] {
         auto e = element(spine);
         e.neighbors.erase(static_cast<int64_t>(leaf));
         // replace returns the new reference, and the index is then told about it.
         index.insert(store.replace(node_tie(South, spine), enc::TIEElement::node(e)));
       }},
      {"a leaf reports its spine at its own level",
       [&] {
         auto e = element(leaf);
         // The first neighbour's level is lowered to 0, which the step name calls the leaf's own
         // level.
         e.neighbors.begin()->second.level = 0;
         index.insert(store.replace(node_tie(North, leaf), enc::TIEElement::node(e)));
       }},
      {"a top's North TIE edited in place and notified again",
       [&] {
         auto e = element(top);
         for (auto& [nb, entry] : e.neighbors) entry.cost = 7;
         // The entry is changed in place, and then its reference is inserted again; the outcome is
         // expected with both flags false.
         store.entries().at(node_tie(North, top))->with([&](ties::TIEEntry& entry) {
           (void)entry.set_parsed_element(enc::TIEElement::node(e));
         });
         EXPECT_EQ(index.insert(store.ref(node_tie(North, top))), (rift_foundation::dag_closure::InsertOutcome{
                                                                       false, false}));
       }},
      {"a spine's North TIE dropped by the LSDB without notice",
       [&] { store.drop(node_tie(North, tree.spines[1])); }},
      {"a leaf's TIEs split over two TIE numbers",
       [&] {
         auto first = element(tree.leaves[2]);
         auto second = first;
         // One neighbour moves to TIE number 1, and the others stay in TIE 0.
         const int64_t kept_apart = first.neighbors.begin()->first;
         first.neighbors.erase(kept_apart);
         second.neighbors.clear();
         second.neighbors.insert_or_assign(kept_apart, *element(tree.leaves[2]).neighbors.get(kept_apart));
         index.insert(store.replace(node_tie(South, tree.leaves[2]), enc::TIEElement::node(first)));
         index.insert(store.put(node_tie(South, tree.leaves[2], 1), enc::TIEElement::node(second)));
       }},
      {"a leaf removed", [&] { index.remove_originator(tree.leaves[3]); }},
      {"a new leaf under two spines, its TIEs first",
       [&] {
         // The new leaf's TIEs come first, while the spines don't list it yet, so its links have
         // no backlink until the next step.
         tree.fabric.node(4000000, 0);
         tree.fabric.link(4000000, tree.spines[2]);
         tree.fabric.link(4000000, tree.spines[3], LinkOptions{}.with_cost(2));
         for (auto dir : {South, North}) {
           index.insert(store.put(node_tie(dir, 4000000), enc::TIEElement::node(element(4000000))));
         }
       }},
      {"the spines list the new leaf back",
       [&] {
         for (uint64_t s : {tree.spines[2], tree.spines[3]}) {
           // The builder's elements now include the new leaf, so replacing the spines' TIEs
           // completes the backlinks.
           for (auto dir : {South, North}) index.insert(store.replace(node_tie(dir, s), enc::TIEElement::node(element(s))));
         }
       }},
      {"a node slot written directly, then the next insert",
       [&] {
         auto e = element(tree.spines[4]);
         e.neighbors.clear();
         auto ref = store.replace(node_tie(North, tree.spines[4]), enc::TIEElement::node(e));
         // Writes the reference straight into the node slot without calling insert. The check that
         // follows requires readers to agree even before the next insert.
         index.index(ties::NODETIE, North)[tree.spines[4]].insert_or_assign(ref.key().id(), ref);
         expect_same_as_rebuilt(index, origins, "written directly");
         index.insert(store.replace(node_tie(South, tree.spines[4]), enc::TIEElement::node(e)));
       }},
      {"a node TIE with non-node content",
       [&] {
         // A node TIE id whose parsed content is swapped for prefixes after it is stored.
         // Inserting it must leave every result matching the rebuilt index.
         enc::PrefixTIEElement prefixes;
         auto ref = store.put(node_tie(South, tree.spines[5], 2), enc::TIEElement::node(element(tree.spines[5])));
         store.entries().at(ref.key().id())->with([&](ties::TIEEntry& entry) {
           (void)entry.set_parsed_element(enc::TIEElement::prefixes(prefixes));
         });
         index.insert(ref);
       }},
  };
  expect_same_as_rebuilt(index, origins, "start");
  for (const auto& step : steps) {
    step.apply();
    expect_same_as_rebuilt(index, origins, step.name);
    // An ASSERT inside the helper returns only from the helper, so the test stops here after a
    // fatal failure.
    if (testing::Test::HasFatalFailure()) return;
  }
}

// A content change in place shows only once the reference is inserted again.
TEST(ClosureFollowsIndex, InPlaceChangeNeedsTheNotice) {
  FabricBuilder f;
  f.node(1, 1);
  f.node(2, 0);
  f.link(1, 2);
  auto store = f.build();
  TIEIndex index = store.index();
  const ties::TIEID id(South, 1, ties::NODETIE, 0);
  auto unlinked = f.node_element(1);
  unlinked.neighbors.clear();
  store.entries().at(id)->with([&](ties::TIEEntry& e) { (void)e.set_parsed_element(enc::TIEElement::node(unlinked)); });
  EXPECT_EQ(compute_closure(index, Logger::discard(), 1, South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER).len(),
            2u);
  index.insert(store.ref(id));
  EXPECT_EQ(compute_closure(index, Logger::discard(), 1, South, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER).len(),
            1u);
}

}  // namespace
