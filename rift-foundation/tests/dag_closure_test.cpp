#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "rift_extended_structures/addressableheap.hpp"
#include "rift_foundation/dag_closure/closure.hpp"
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
  const auto* heap = r.find(system);
  if (!heap) return out;
  for (const auto& rec : *heap)
    out.emplace_back(rec.distance, std::vector<NH>(rec.nexthops.begin(), rec.nexthops.end()));
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first > b.first; });
  return out;
}

DAGClosureResult closure(const TIEStore& store, uint64_t origin, CompassDirection dir,
                         DAGComputationTypes variant = DAGComputationTypes::SPF) {
  return compute_closure(store.index(), Logger::discard(), origin, dir, variant);
}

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

TEST(Closure, OriginWithoutTIEInReadSlotIsAlone) {
  FabricBuilder f;
  f.node(1, 0);
  f.node(2, 1);
  f.link(1, 2);
  auto store = f.build(/*south=*/false, /*north=*/true);  // a North closure reads South node TIEs
  auto r = closure(store, 1, North);
  ASSERT_EQ(r.len(), 1u);
  ASSERT_TRUE(r.find(1));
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

TEST(ClosureDeathTest, WrongDirectionOrVariant) {
  TIEIndex index;
  EXPECT_DEATH(compute_closure(index, Logger::discard(), 1, CompassDirection::EastWest, DAGComputationTypes::SPF),
               "assertion failed: dir == CompassDirection::North \\|\\| dir == CompassDirection::South");
  EXPECT_DEATH(compute_closure(index, Logger::discard(), 1, North, DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER),
               "DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER");
}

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
  EXPECT_EQ(rift_foundation::dag_closure::reached_systems(r), (std::unordered_set<uint64_t>{1}));
}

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
  bool alive;
};
using Model = std::map<uint64_t, std::vector<ModelTIE>>;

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
    if (a == b && !chance(0.2)) continue;
    auto entry = [&](uint64_t to) {
      enc::NodeNeighborsTIEElement e;
      e.level = chance(0.1) ? static_cast<int16_t>(pick(0, 3)) : level[to];
      if (!chance(0.2)) e.cost = chance(0.1) ? 0 : pick(1, 4);
      if (!chance(0.15)) {
        rift_foundation::FlatSet<enc::LinkIDPair> pairs;
        int count = chance(0.1) ? 0 : pick(1, 2);
        for (int i = 0; i < count; ++i) pairs.insert({pick(4096, 4100), pick(1, 5)});
        e.link_ids = pairs;
      }
      return e;
    };
    elements[a].neighbors.insert_or_assign(static_cast<int64_t>(b), entry(b));
    if (!chance(0.15)) elements[b].neighbors.insert_or_assign(static_cast<int64_t>(a), entry(a));
  }
  RandomFabric out;
  for (auto id : ids) {
    for (auto dir : {South, North}) {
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
  bool no_link_ids;
};

uint32_t sat(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

// Every usable link of the model, in the order the closure visits them.
std::vector<Edge> edges_from(const Model& m, const std::vector<uint64_t>& nodes, uint64_t x, uint64_t origin,
                             CompassDirection dir, DAGComputationTypes variant) {
  const CompassDirection reverse = ties::reverse(dir);
  const CompassDirection slot =
      (x == origin && variant == DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER) ? South : reverse;
  std::vector<Edge> out;
  auto it = m.find(x);
  if (it == m.end()) return out;
  std::vector<const ModelTIE*> sorted;
  for (const auto& t : it->second) {
    if (t.alive && t.dir == slot) sorted.push_back(&t);
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->tienr < b->tienr; });
  for (const auto* t : sorted) {
    const auto le = static_cast<uint16_t>(t->element.level);
    for (const auto& [nbk, a] : t->element.neighbors) {
      auto nb = static_cast<uint64_t>(nbk);
      auto nl = static_cast<uint16_t>(a.level);
      if (dir == North ? !(nl > le) : !(nl <= le)) continue;
      if (!std::binary_search(nodes.begin(), nodes.end(), nb)) continue;
      uint32_t cost = a.cost ? static_cast<uint32_t>(*a.cost) : 1;
      if (cost == 0) continue;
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

std::vector<uint64_t> node_list(const Model& m) {
  std::vector<uint64_t> nodes;
  for (const auto& [id, _] : m) nodes.push_back(id);
  return nodes;
}

using Expected = std::map<uint64_t, std::map<uint32_t, std::set<std::tuple<uint64_t, uint32_t, uint32_t>>>>;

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
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [x, list] : edges) {
      if (!dist.count(x)) continue;
      for (auto& e : list) {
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
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return dist[a] < dist[b]; });
  std::map<uint64_t, std::set<std::tuple<uint64_t, uint32_t, uint32_t>>> hops;
  for (auto y : order) {
    hops[y];
    if (y == origin) continue;
    for (const Edge* e : incoming[y]) {
      const uint64_t x = e->from;
      if (!dist.count(x) || x == y || sat(dist[x], e->cost) != dist[y]) continue;
      if (x == origin) {
        for (auto& h : origin_hops(*e)) hops[y].insert(h);
      } else {
        for (auto& [nb, intf, d] : hops[x]) {
          if (nb != y) hops[y].insert({nb, intf, dist[y]});
        }
      }
    }
  }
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
  rift_extended_structures::addressableheap::AddressableHeap heap(n);
  heap.insert(static_cast<std::size_t>(at - nodes.begin()), 0);
  while (auto top = heap.pop()) {
    std::size_t h = top->handle;
    visited[h] = true;
    uint64_t x = nodes[h];
    for (auto& e : edges_from(m, nodes, x, origin, dir, variant)) {
      std::size_t g = static_cast<std::size_t>(std::lower_bound(nodes.begin(), nodes.end(), e.to) - nodes.begin());
      if (visited[g]) continue;
      uint32_t nd = sat(top->key, e.cost);
      if (!heap.contains(g)) {
        heap.insert(g, nd);
      } else {
        heap.decrease_key(g, nd);
      }
      if (nd > dist[g]) continue;
      std::set<std::tuple<uint64_t, uint32_t, uint32_t>> cand;
      if (x == origin) {
        cand = origin_hops(e);
      } else {
        for (auto& [nb, intf, d] : hops[h]) {
          if (nb != e.to) cand.insert({nb, intf, nd});
        }
      }
      if (nd < dist[g] && variant == DAGComputationTypes::SPF) hops[g].clear();
      hops[g].insert(cand.begin(), cand.end());
      dist[g] = nd;
    }
  }
  for (std::size_t h = 0; h < n; ++h) {
    if (!visited[h]) continue;
    auto& per = out[nodes[h]];
    for (auto& hop : hops[h]) per[std::get<2>(hop)].insert(hop);
  }
  return out;
}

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
    for (std::size_t i = 1; i < heap.size(); ++i) EXPECT_LE(heap[i].distance, heap[(i - 1) / 2].distance);
  }
  return out;
}

TEST(ClosureAgainstReference, RandomSmallFabrics) {
  std::mt19937 rng(20261212);
  int nontrivial = 0;
  for (int round = 0; round < 400; ++round) {
    auto f = random_fabric(rng);
    auto index = f.store.index();
    drop_some(f, rng);
    for (auto dir : {South, North}) {
      auto r = compute_closure(index, Logger::discard(), f.origin, dir, DAGComputationTypes::SPF);
      auto got = actual(r);
      ASSERT_EQ(got, reference_spf(f.model, f.origin, dir)) << "round " << round << " SPF " << ties::to_string(dir);
      ASSERT_EQ(got, reference_replay(f.model, f.origin, dir, DAGComputationTypes::SPF)) << "round " << round;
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

}  // namespace
