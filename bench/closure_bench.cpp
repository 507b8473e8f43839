// The shortest-path closure and the prefix expansion on 3-level fat trees
// (k = 8, 16, 32 and 90: 80 to 10,125 nodes, 10 prefixes per leaf), North
// from a leaf and South from a top node, against the Boost Graph Library's
// Dijkstra over a compressed sparse row graph of the same links.
#include <benchmark/benchmark.h>

#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "../rift-foundation/tests/support/fabric_builder.hpp"
#include "rift_foundation/dag_closure/closure.hpp"

namespace {

using namespace rift_test::fabric;
using rift_foundation::dag_closure::compute_closure;
using rift_foundation::dag_closure::DAGClosureResult;
using rift_foundation::dag_closure::DAGComputationTypes;
using rift_foundation::dag_closure::expand_to_prefixes;
using rift_foundation::runtime::Logger;

// Bundled edge property of the CSR graph. bgl_dijkstra reads it through
// boost::get(&EdgeWeight::weight, g) as its weight map, so each edge carries the cost of its link
// in the fabric.
struct EdgeWeight {
  uint32_t weight;
};
using CSRGraph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, EdgeWeight>;

// One fabric with its TIEs, its index and its links as CSR graphs: per
// direction the edges a closure of that direction may take, and all of them.
struct Fabric {
  // The fat tree whose fabric builds the TIEs; its leaves and tops supply the origins of the
  // closures.
  FatTree tree;
  TIEStore store;
  TIEIndex index;
  // Maps each node id to a dense vertex index 0..n-1, in the order nodes() yields them; the CSR
  // graphs and the Dijkstra source use these indices.
  std::map<uint64_t, std::size_t> vertex;
  std::unique_ptr<CSRGraph> north;
  std::unique_ptr<CSRGraph> south;
  std::unique_ptr<CSRGraph> full;
  // Sum of neighbour entries over all nodes, so a link listed by both of its ends counts twice; it
  // feeds the complexity N.
  std::size_t edges = 0;
};

// MIN_ stands for every link.
std::unique_ptr<CSRGraph> csr(const Fabric& f, CompassDirection dir) {
  // edges[i] and weights[i] describe the same directed edge, so the two vectors must always grow
  // together.
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  std::vector<EdgeWeight> weights;
  for (const auto& [id, node] : f.tree.fabric.nodes()) {
    for (const auto& [nb, entry] : node.neighbors) {
      // North keeps only edges to a neighbour on a higher level and South only edges to a lower
      // one; any other direction keeps every entry. A level-0 leaf with a level-1 neighbour gives
      // that edge in the North and full graphs but not in the South one.
      bool fits = dir == CompassDirection::North   ? entry.level > node.level
                  : dir == CompassDirection::South ? entry.level < node.level
                                                   : true;
      if (!fits) continue;
      // at() throws if a neighbour id is not a node of the fabric, so every neighbour must already
      // be in vertex.
      edges.emplace_back(f.vertex.at(id), f.vertex.at(static_cast<uint64_t>(nb)));
      // A link without a cost weighs 1.
      weights.push_back({static_cast<uint32_t>(entry.cost.value_or(1))});
    }
  }
  // The unsorted multi-pass constructor accepts the edges in any order and may read the range more
  // than once. The weights are taken in the same order. The vertex count covers every node, even
  // one without an edge in this direction.
  return std::make_unique<CSRGraph>(boost::edges_are_unsorted_multi_pass, edges.begin(), edges.end(), weights.begin(),
                                    f.vertex.size());
}

// Builds each fabric once per k and keeps it for the whole run, so all benchmarks on the same k
// share it and the build stays outside their timed loops. cache[k] creates an empty slot on the
// first lookup, and the returned reference stays valid because the map never erases an entry.
const Fabric& fabric(int k) {
  static std::map<int, std::unique_ptr<Fabric>> cache;
  auto& slot = cache[k];
  if (!slot) {
    slot = std::make_unique<Fabric>();
    FatTreeOptions options;
    options.k = k;
    options.prefixes_per_leaf = 10;
    options.default_routes_at_tops = true;
    slot->tree = fat_tree(options);
    slot->store = slot->tree.fabric.build();
    slot->index = slot->store.index();
    // vertex.size() is read before the insert, so the first node gets 0, the next 1, and so on.
    for (const auto& [id, node] : slot->tree.fabric.nodes()) {
      slot->vertex.emplace(id, slot->vertex.size());
      slot->edges += node.neighbors.size();
    }
    // The CSR graphs need vertex to be complete, so they are built after the loop.
    slot->north = csr(*slot, CompassDirection::North);
    slot->south = csr(*slot, CompassDirection::South);
    slot->full = csr(*slot, CompassDirection::MIN_);
  }
  return *slot;
}

// North closures start at the first leaf, South closures at the first top.
uint64_t origin(const Fabric& f, CompassDirection dir) {
  return dir == CompassDirection::North ? f.tree.leaves[0] : f.tree.tops[0];
}

void set_counters(benchmark::State& state, const Fabric& f) {
  state.counters["nodes"] = static_cast<double>(f.vertex.size());
  // N is nodes plus neighbour entries, the size that the oNLogN fit is taken against.
  state.SetComplexityN(static_cast<int64_t>(f.vertex.size() + f.edges));
}

void closure(benchmark::State& state, CompassDirection dir) {
  const auto& f = fabric(static_cast<int>(state.range(0)));
  // The logger is made once, so only the closure is timed.
  const auto logger = Logger::discard();
  for (auto _ : state) {
    // Each iteration computes a full SPF closure from the same origin over the same index.
    auto r = compute_closure(f.index, logger, origin(f, dir), dir, DAGComputationTypes::SPF);
    benchmark::DoNotOptimize(r);
  }
  set_counters(state, f);
}

// A South closure's prefixes are the leaves' North prefix TIEs; a North
// closure's are the tops' South default routes.
void expansion(benchmark::State& state, CompassDirection dir) {
  const auto& f = fabric(static_cast<int>(state.range(0)));
  // The closure is computed once and is not timed; each iteration expands the same result.
  auto r = compute_closure(f.index, Logger::discard(), origin(f, dir), dir, DAGComputationTypes::SPF);
  for (auto _ : state) {
    // Prefixes are looked up in the direction opposite to the closure, hence the reversed
    // direction.
    auto expanded = expand_to_prefixes(r, f.index, ties::reverse(dir));
    benchmark::DoNotOptimize(expanded);
  }
  set_counters(state, f);
}

void bgl_dijkstra(benchmark::State& state, CompassDirection dir, bool all_links) {
  const auto& f = fabric(static_cast<int>(state.range(0)));
  // With all_links the search sees every link; otherwise it sees only the links that csr kept for
  // the closure's direction.
  const CSRGraph& g = all_links ? *f.full : dir == CompassDirection::North ? *f.north : *f.south;
  const std::size_t source = f.vertex.at(origin(f, dir));
  for (auto _ : state) {
    // The maps are allocated fresh in each iteration, so allocation is part of the measured cost,
    // as it is for a new closure result.
    std::vector<uint32_t> distance(num_vertices(g));
    std::vector<std::size_t> predecessor(num_vertices(g));
    boost::dijkstra_shortest_paths(
        g, source,
        boost::weight_map(boost::get(&EdgeWeight::weight, g))
            .distance_map(boost::make_iterator_property_map(distance.begin(), boost::get(boost::vertex_index, g)))
            .predecessor_map(
                boost::make_iterator_property_map(predecessor.begin(), boost::get(boost::vertex_index, g))));
    benchmark::DoNotOptimize(distance.data());
  }
  set_counters(state, f);
}

// One index update: a node TIE of 64 neighbours (32 below, 32 above, all
// listing it back) in an index that holds them, each change a new LSDB entry.
struct UpdateFabric {
  // Source of the node TIE and its neighbours; node_element builds the content of each replacement
  // from it.
  FabricBuilder fabric;
  TIEStore store;
  TIEIndex index;
  static constexpr uint64_t NODE = 500;
  // The node TIE under test: the South node TIE number 0 of NODE.
  ties::TIEID id{CompassDirection::South, NODE, ties::NODETIE, 0};
  // Raised before each new key, so the first replacement carries 2 and each later one a higher
  // number.
  uint32_t seqnr = 1;

  UpdateFabric() {
    fabric.node(NODE, 1);
    for (uint64_t i = 0; i < 64; ++i) {
      // Neighbours 1000 to 1031 sit at level 0 and 1032 to 1063 at level 2, with link costs
      // cycling 1, 2, 3.
      fabric.node(1000 + i, i < 32 ? 0 : 2);
      fabric.link(NODE, 1000 + i, LinkOptions{}.with_cost(static_cast<int32_t>(1 + i % 3)));
    }
    store = fabric.build();
    index = store.index();
  }
};

void IndexReplaceNodeTIE64(benchmark::State& state) {
  UpdateFabric f;
  // The entries live until the next batch, as the LSDB's would.
  std::vector<ties::SharedTIEEntry> entries;
  // Each replacement refers weakly to its entry, which entries keeps alive.
  std::vector<ties::TIEWeakAsyncRef> replacements;
  std::size_t next = 0;
  for (auto _ : state) {
    // Both counts start at zero, so the first iteration builds a batch. A new batch is built, with
    // the timer paused, each time 1024 inserts have used up the last one.
    if (next == replacements.size()) {
      state.PauseTiming();
      entries.clear();
      replacements.clear();
      for (int i = 0; i < 1024; ++i) {
        auto key = ties::TIEKeyWithLifetime(ties::TIEKey{f.id, ++f.seqnr}, ties::DEFAULT_TIE_LIFETIME_SECS);
        auto entry = ties::TIEEntry::create(key, enc::TIEElement::node(f.fabric.node_element(f.id.originator())));
        entries.push_back(std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(*entry)));
        replacements.push_back({key, entries.back()});
      }
      next = 0;
      state.ResumeTiming();
    }
    // Only this insert is timed.
    benchmark::DoNotOptimize(f.index.insert(replacements[next++]));
  }
}

// A new node TIE inserted and its originator removed again.
void IndexInsertAndRemoveNodeTIE64(benchmark::State& state) {
  UpdateFabric f;
  // The reference to the stored TIE, inserted again in each iteration.
  auto ref = f.store.ref(f.id);
  // Removed first, so the first insert adds the originator anew instead of replacing it.
  f.index.remove_originator(f.id.originator());
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.index.insert(ref));
    // Removing it again restores the index, so each iteration starts from the same state.
    f.index.remove_originator(f.id.originator());
  }
}

void ClosureNorthFromLeaf(benchmark::State& state) { closure(state, CompassDirection::North); }
void ClosureSouthFromTop(benchmark::State& state) { closure(state, CompassDirection::South); }
void BGLDijkstraNorthFromLeaf(benchmark::State& state) { bgl_dijkstra(state, CompassDirection::North, false); }
void BGLDijkstraSouthFromTop(benchmark::State& state) { bgl_dijkstra(state, CompassDirection::South, false); }
void BGLDijkstraAllLinksFromLeaf(benchmark::State& state) { bgl_dijkstra(state, CompassDirection::North, true); }
void BGLDijkstraAllLinksFromTop(benchmark::State& state) { bgl_dijkstra(state, CompassDirection::South, true); }
void ExpansionNorthFromLeaf(benchmark::State& state) { expansion(state, CompassDirection::North); }
void ExpansionSouthFromTop(benchmark::State& state) { expansion(state, CompassDirection::South); }

// Fat trees with k = 8, 16, 32 and 90, timed in microseconds and fitted to N log N over the N that
// set_counters reports.
#define FAT_TREES Arg(8)->Arg(16)->Arg(32)->Arg(90)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oNLogN)

BENCHMARK(ClosureNorthFromLeaf)->FAT_TREES;
BENCHMARK(BGLDijkstraNorthFromLeaf)->FAT_TREES;
BENCHMARK(BGLDijkstraAllLinksFromLeaf)->FAT_TREES;
BENCHMARK(ClosureSouthFromTop)->FAT_TREES;
BENCHMARK(BGLDijkstraSouthFromTop)->FAT_TREES;
BENCHMARK(BGLDijkstraAllLinksFromTop)->FAT_TREES;
BENCHMARK(ExpansionNorthFromLeaf)->FAT_TREES;
BENCHMARK(ExpansionSouthFromTop)->FAT_TREES;
BENCHMARK(IndexReplaceNodeTIE64)->Unit(benchmark::kMicrosecond);
BENCHMARK(IndexInsertAndRemoveNodeTIE64)->Unit(benchmark::kMicrosecond);

}  // namespace
