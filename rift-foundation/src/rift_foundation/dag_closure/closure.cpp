/*
 * Computes a shortest-path closure from one origin over the index's adjacency table, packs it into
 * a DAGClosureResult, and expands a result into the prefixes its systems advertise.
 * compute_closure builds a ClosureComputation whose run pops nodes from an addressable heap by
 * distance, relaxes each node TIE's links of the closure direction through relax_link and
 * build_candidates, then packs the per-node state with convert. That per-node state lives in a
 * thread-local ClosureWorkspace indexed by node handle; run resets it before returning, so the
 * next closure on the thread starts clean. expand_to_prefixes reads each reached system's prefix
 * TIEs into runs and k-way merges them by prefix; its entries point into the result's records.
 */
#include "rift_foundation/dag_closure/closure.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "rift_extended_structures/addressableheap.hpp"
#include "rift_extended_structures/uniqueid.hpp"

namespace rift_foundation::dag_closure {

using rift_extended_structures::addressableheap::AddressableHeap;
using runtime::Level;

namespace {

// Marks a distance that is still unknown or has saturated; ClosureNodeState starts at the same
// value.
constexpr uint32_t NO_DISTANCE = std::numeric_limits<uint32_t>::max();

// Clamps instead of wrapping: for example, a = NO_DISTANCE - 2 and b = 5 gives NO_DISTANCE.
uint32_t saturating_add(uint32_t a, uint32_t b) { return b > NO_DISTANCE - a ? NO_DISTANCE : a + b; }

template <class T>
std::string join(const T& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item.to_string();
  }
  return out;
}

// Arranges records as a max-heap by distance, building bottom-up; on equal
// children the right one is chosen.
void make_max_heap(DAGClosureResult::Records& heap) {
  const std::size_t len = heap.size();
  // Sift-down from every possible parent, last first. Indices at or past len / 2 have no child in
  // range, so the loop breaks at once for them.
  for (std::size_t start = len / 2 + 1; start-- > 0;) {
    std::size_t i = start;
    while (true) {
      std::size_t l = 2 * i + 1;
      if (l >= len) break;
      std::size_t r = l + 1;
      std::size_t c = (r < len && heap[r].distance >= heap[l].distance) ? r : l;
      if (heap[i].distance >= heap[c].distance) break;
      std::swap(heap[i], heap[c]);
      i = c;
    }
  }
}

}  // namespace

std::string_view to_string(DAGComputationTypes variant) {
  switch (variant) {
    case DAGComputationTypes::SPF: return "SPF";
    case DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER: return "SPF_OTHER_NODE_IN_LAYER";
    case DAGComputationTypes::ALL_PATHS: return "ALL_PATHS";
  }
  return "?";
}

std::string NeighborNextHopType::to_string() const {
  return fmt::format("NeighborNextHopType {{ distance: {}, interface: {}, neighborid: {} }}", distance, interface,
                     neighborid);
}

ComputationNextHopsType::ComputationNextHopsType(std::initializer_list<NeighborNextHopType> hops) : hops_(hops) {
  std::sort(hops_.begin(), hops_.end(), NextHopOrder{});
  hops_.erase(std::unique(hops_.begin(), hops_.end()), hops_.end());
}

bool ComputationNextHopsType::contains(const NeighborNextHopType& hop) const {
  return std::binary_search(hops_.begin(), hops_.end(), hop, NextHopOrder{});
}

void ComputationNextHopsType::insert(const NeighborNextHopType& hop) {
  auto it = std::lower_bound(hops_.begin(), hops_.end(), hop, NextHopOrder{});
  if (it == hops_.end() || !(*it == hop)) hops_.insert(it, hop);
}

std::string ComputationNextHopsType::to_string() const {
  return fmt::format("ComputationNextHopsType({{{}}})", join(hops_));
}

std::string ClosureNodeState::to_string() const {
  return fmt::format("ClosureNodeState {{ nexthops: {}, distance: {} }}", nexthops.to_string(), distance);
}

DAGClosureResult::DAGClosureResult(const DAGClosureResult& other) { *this = other; }

DAGClosureResult& DAGClosureResult::operator=(const DAGClosureResult& other) {
  if (this == &other) return *this;
  if (!other.storage_) {
    storage_.reset();
    return *this;
  }
  // The size is only the first buffer of the monotonic resource; it takes more from its upstream
  // resource when that is used up. The 64 bytes are slack for bookkeeping.
  auto copy = std::make_unique<Storage>(other.len() * (sizeof(Entry) + sizeof(ClosureNodeState)) + 64);
  // The pmr vector passes its resource to the nested Records it constructs, so the copied records
  // are also allocated in the copy's block.
  copy->systems.assign(other.begin(), other.end());
  storage_ = std::move(copy);
  return *this;
}

DAGClosureResult::const_iterator DAGClosureResult::begin() const {
  // A function-local empty vector gives a result with no storage a valid, empty range.
  static const std::pmr::vector<Entry> none;
  return storage_ ? storage_->systems.begin() : none.begin();
}

DAGClosureResult::const_iterator DAGClosureResult::end() const {
  static const std::pmr::vector<Entry> none;
  return storage_ ? storage_->systems.end() : none.end();
}

const DAGClosureResult::Records* DAGClosureResult::find(uint64_t system) const {
  // Binary search relies on the entries being kept in ascending system order.
  auto it = std::lower_bound(begin(), end(), system, [](const Entry& e, uint64_t s) { return e.first < s; });
  return (it != end() && it->first == system) ? &it->second : nullptr;
}

void DAGClosureResult::push(uint64_t system, ClosureNodeState record) {
  auto* heap = const_cast<Records*>(find(system));
  if (!heap) return;
  heap->push_back(std::move(record));
  // Sift-up into the max-heap by distance. It stops on an equal distance, so a record tied with
  // its parent stays below it.
  for (std::size_t i = heap->size() - 1; i > 0;) {
    std::size_t p = (i - 1) / 2;
    if ((*heap)[i].distance <= (*heap)[p].distance) break;
    std::swap((*heap)[i], (*heap)[p]);
    i = p;
  }
}

std::unordered_set<uint64_t> reached_systems(const DAGClosureResult& result) {
  // Reserves one bucket per reached system, so the inserts below do not rehash.
  std::unordered_set<uint64_t> out(result.len());
  for (const auto& [system, _] : result) out.insert(system);
  return out;
}

routes::SharedLinksPerSystem links_per_system(std::span<const NeighborNextHopType> nexthops) {
  std::vector<routes::NextHopRecord> records;
  records.reserve(nexthops.size());
  for (const auto& hop : nexthops) {
    // Each hop becomes one record: its neighbour as a signed identifier, its distance, and a list
    // holding its single local link.
    records.push_back({static_cast<int64_t>(hop.neighborid), hop.distance, {static_cast<int32_t>(hop.interface)}});
  }
  return routes::CompositeNextHop::links_per_system_from(std::move(records));
}

// ---- the computation ----------------------------------------------------------

// What one thread keeps between closures, indexed by node handle. Every run
// leaves it as it found it: only the handles it touched are reset.
struct ClosureWorkspace {
  // Per handle, the best distance and next hops found so far in this run.
  std::vector<ClosureNodeState> states;
  // VISITED: entered; TOUCHED: state or heap written this run.
  std::vector<uint8_t> flags;
  // Addressable by node handle. It is rebuilt only when the table's capacity grows past the
  // heap's.
  std::optional<AddressableHeap> heap;
  std::size_t heap_capacity = 0;
  std::vector<NodeHandle> touched;
  // ALL_PATHS only: how often each node was entered, and what it collected.
  std::vector<uint32_t> entered;
  std::vector<std::vector<NeighborNextHopType>> collected;
  std::vector<NeighborNextHopType> candidates;
  std::vector<NeighborNextHopType> merged;

  static constexpr uint8_t VISITED = 1;
  static constexpr uint8_t TOUCHED = 2;

  // Only grows the arrays. Entries past the current table's handles are never reached, and the
  // ones below are already clean from the last reset.
  void prepare(std::size_t capacity) {
    if (states.size() < capacity) {
      states.resize(capacity);
      flags.resize(capacity, 0);
      entered.resize(capacity, 0);
      collected.resize(capacity);
    }
    if (heap_capacity < capacity) {
      heap.emplace(capacity);
      heap_capacity = capacity;
    }
  }
  // Records a handle on its first write only, so reset visits each touched handle exactly once.
  void touch(NodeHandle h) {
    if (flags[h] & TOUCHED) return;
    flags[h] |= TOUCHED;
    touched.push_back(h);
  }
  void reset() {
    for (NodeHandle h : touched) {
      flags[h] = 0;
      states[h] = ClosureNodeState{};
      entered[h] = 0;
      collected[h].clear();
    }
    touched.clear();
  }
};

// One closure over the index's adjacency table; nothing is locked.
class ClosureComputation {
 public:
  ClosureComputation(const TIEIndex& index, const runtime::Logger& logger, uint64_t origin, CompassDirection dir,
                     DAGComputationTypes variant)
      : index_(index), origin_(origin), dir_(dir), variant_(variant) {
    // Used only as the tag of the child logger; an empty value is treated as fatal.
    auto id = rift_extended_structures::uniqueid::LocalSPFIDs().next();
    if (!id) runtime::fatal("SPFIDGENERATOR MUST be circular");
    // Every line of a closure is a debug line: without debug output the
    // child logger is not even made.
    debug_ = logger.enabled(Level::Debug);
    if (debug_) log_.emplace(logger.child("COMPUTATION_ID", *id));
  }

  DAGClosureResult run();

 private:
  void relax(const AdjacencyTIE& tie, NodeHandle h, uint64_t id, uint32_t d);
  void relax_link(const AdjacencyTIE& tie, const AdjacencyLink& link, NodeHandle h, uint64_t id, uint32_t d);
  void build_candidates(const AdjacencyTIE& tie, const AdjacencyLink& link, NodeHandle h, uint32_t nd);
  DAGClosureResult convert();

  const TIEIndex& index_;
  const uint64_t origin_;
  const CompassDirection dir_;
  const DAGComputationTypes variant_;
  std::optional<runtime::Logger> log_;
  bool debug_ = false;
  bool all_paths_ = false;

  // Handed to the index when the table is fetched. As a member it outlives every use of table_
  // during the run.
  std::optional<AdjacencyTable> stale_;
  const AdjacencyTable* table_ = nullptr;
  ClosureWorkspace* ws_ = nullptr;
  NodeHandle origin_handle_ = AdjacencyTable::NONE;
};

DAGClosureResult ClosureComputation::run() {
  if (dir_ != CompassDirection::North && dir_ != CompassDirection::South)
    runtime::fatal("assertion failed: dir == CompassDirection::North || dir == CompassDirection::South");
  // The other-node-in-layer variant exists only southbound, because it swaps in the origin's South
  // node TIEs below.
  if (dir_ == CompassDirection::North && variant_ == DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER)
    runtime::fatal(
        "assertion failed: dir == CompassDirection::South ||\n    *variant != "
        "DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER");
  all_paths_ = variant_ == DAGComputationTypes::ALL_PATHS;
  // Each node's node TIEs are read from the reverse direction's column. A North closure, for
  // example, reads column 0 (South).
  const std::size_t reverse = AdjacencyTable::column(ties::reverse(dir_));
  table_ = &index_.adjacency(stale_);
  const AdjacencyTable& table = *table_;
  const std::size_t n = table.known_count();

  if (debug_) log_->debug("running {} {} graph closure on {} nodes originating in {}", dir_, variant_, n, origin_);

  origin_handle_ = table.handle(origin_);
  // A missing or unkeyed origin yields the default result: no storage and len() 0.
  if (origin_handle_ == AdjacencyTable::NONE || !table.node(origin_handle_).known()) {
    if (debug_) log_->debug("no {} self originated node TIE found", dir_);
    return {};
  }

  // Reused by every closure on this thread, so the per-handle arrays are allocated once and only
  // touched entries are cleared.
  thread_local ClosureWorkspace workspace;
  ws_ = &workspace;
  ClosureWorkspace& ws = workspace;
  ws.prepare(table.capacity());
  ws.touch(origin_handle_);
  ws.heap->insert(origin_handle_, 0);

  // pop returns the smallest key, so nodes are entered in order of distance. Without ALL_PATHS, a
  // node that has been entered is never reinserted, because relax_link skips visited targets.
  while (auto top = ws.heap->pop()) {
    const auto h = static_cast<NodeHandle>(top->handle);
    const uint32_t d = top->key;
    const AdjacencyNode& node = table.node(h);
    const uint64_t id = node.system;
    ws.flags[h] |= ClosureWorkspace::VISITED;
    if (debug_) log_->debug("++ Entering node {} @ {}", id, d);
    // Under ALL_PATHS a node can be entered again. Each entry folds its current next hops into
    // collected, which convert later reads instead of the state.
    if (all_paths_) {
      ++ws.entered[h];
      auto& into = ws.collected[h];
      const auto& hops = ws.states[h].nexthops.hops_;
      ws.merged.clear();
      // set_union needs both inputs sorted by NextHopOrder, which hops_ and collected keep.
      std::set_union(into.begin(), into.end(), hops.begin(), hops.end(), std::back_inserter(ws.merged),
                     NextHopOrder{});
      into.swap(ws.merged);
    }

    const bool is_origin = h == origin_handle_;
    // For SPF_OTHER_NODE_IN_LAYER only the origin reads its South node TIEs (column 0); every
    // other node uses the reverse column.
    const std::size_t col = (is_origin && variant_ == DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER) ? 0 : reverse;
    if (!node.in_slot[col]) {
      if (debug_) log_->debug("++++ NO tie for node {} in {} found", id, col == 0 ? CompassDirection::South
                                                                                : CompassDirection::North);
      continue;
    }
    for (const AdjacencyTIE& tie : node.ties[col]) {
      // Skips entries that held no node element, and entries the LSDB has dropped since the table
      // read them.
      if (tie.node && !tie.gone()) relax(tie, h, id, d);
    }
  }
  DAGClosureResult out = convert();
  ws.reset();
  return out;
}

void ClosureComputation::relax(const AdjacencyTIE& tie, NodeHandle h, uint64_t id, uint32_t d) {
  // North relaxes the neighbours above the TIE's level, South those at or below it; each part is
  // in ascending neighbour order.
  const auto fitting = dir_ == CompassDirection::North ? tie.above() : tie.at_or_below();
  if (!debug_) {
    for (const AdjacencyLink& link : fitting) relax_link(tie, link, h, id, d);
    return;
  }
  log_->debug("++++ Entering node {} dist {} with {} neighbors", id, d, tie.links.size());
  const bool north = dir_ == CompassDirection::North;
  // Relaxes the same links, in the same order, as the branch above, but also walks the opposite
  // part so each skipped neighbour gets a log line. Visited, known targets are not logged unless
  // under ALL_PATHS.
  tie.for_each_in_order([&](const AdjacencyLink& link) {
    if (tie.is_above(link) == north) {
      relax_link(tie, link, h, id, d);
      return;
    }
    const AdjacencyNode& target = table_->node(link.target);
    if (target.known() && (ws_->flags[link.target] & ClosureWorkspace::VISITED) && !all_paths_) return;
    log_->debug("---- node {} in level {} is opposite DAG closure direction", link.system,
                static_cast<uint16_t>(link.level));
  });
}

void ClosureComputation::relax_link(const AdjacencyTIE& tie, const AdjacencyLink& link, NodeHandle h, uint64_t id,
                                    uint32_t d) {
  ClosureWorkspace& ws = *ws_;
  const NodeHandle g = link.target;
  const bool known = table_->node(g).known();
  // Without ALL_PATHS, a known target that has already been entered has its final distance, so it
  // gains nothing from this link.
  if (known && (ws.flags[g] & ClosureWorkspace::VISITED) && !all_paths_) return;
  // A system that is only named as a neighbour has no node TIEs to continue from.
  if (!known) {
    if (debug_) log_->debug("---- no {} node {} TIEs", dir_, link.system);
    return;
  }
  if (debug_) log_->debug("++ Link to node {} @ hndl {} checking backlinks {}", link.system, table_->rank(g), dir_);
  // A zero cost is rejected, and the link counts only when the neighbour's reverse node TIE lists
  // this node back at a different level.
  if (link.cost == 0 || !table_->backlink(tie, link, id)) {
    if (debug_) log_->debug("------ no backlink in {} direction from {} to {} or cost = 0", dir_, link.system, id);
    return;
  }
  if (debug_) log_->debug("++++++ found backlink in {}", dir_);

  const uint32_t nd = saturating_add(d, link.cost);
  auto& heap = *ws.heap;
  // A target is inserted with nd. A target still on the heap has decrease_key called with nd.
  // Without ALL_PATHS, a visited target never gets here.
  if (!heap.contains(g)) {
    // Under ALL_PATHS a node is entered at most once per node of the graph,
    // so a cycle (levels reported inconsistently) cannot feed itself for ever.
    if (all_paths_ && ws.entered[g] >= table_->known_count()) return;
    ws.touch(g);
    heap.insert(g, nd);
  } else {
    heap.decrease_key(g, nd);
  }
  ClosureNodeState& target = ws.states[g];
  // Without ALL_PATHS, a longer path adds no next hops. An equal one falls through and is merged.
  if (nd > target.distance && !all_paths_) return;

  build_candidates(tie, link, h, nd);
  auto& hops = target.nexthops.hops_;
  // Only plain SPF drops the old hops on a strictly shorter path; the other variants union them.
  // Example: a target at 5 via {A} reached at 5 via B gets {A, B}, but at 4 under SPF it gets {B}
  // only.
  if (nd < target.distance && variant_ == DAGComputationTypes::SPF) {
    hops.clear();
    hops.insert(hops.end(), ws.candidates.begin(), ws.candidates.end());
  } else {
    ws.merged.clear();
    std::set_union(hops.begin(), hops.end(), ws.candidates.begin(), ws.candidates.end(),
                   std::back_inserter(ws.merged), NextHopOrder{});
    hops.clear();
    hops.insert(hops.end(), ws.merged.begin(), ws.merged.end());
  }
  if (debug_) log_->debug("++++++ added {} @ {} nhops {}", link.system, nd, target.nexthops);
  target.distance = nd;
}

void ClosureComputation::build_candidates(const AdjacencyTIE& tie, const AdjacencyLink& link, NodeHandle h,
                                          uint32_t nd) {
  auto& candidates = ws_->candidates;
  candidates.clear();
  // From the origin, the first hops are the link itself: one hop per local link ID, each at the
  // link's cost, or a single hop on interface 0 when the link carries no IDs.
  if (h == origin_handle_) {
    if (!link.has(AdjacencyLink::HAS_LINK_IDS)) {
      candidates.push_back({link.cost, 0, link.system});
      return;
    }
    for (uint32_t local : tie.local_links(link)) candidates.push_back({link.cost, local, link.system});
    // The merges in relax_link need candidates in NextHopOrder, and the local link IDs may come in
    // any order.
    if (!std::is_sorted(candidates.begin(), candidates.end(), NextHopOrder{}))
      std::sort(candidates.begin(), candidates.end(), NextHopOrder{});
  } else {
    // Past the origin, the target inherits h's first hops at the new distance. A hop whose first
    // hop is the target itself is dropped.
    for (const auto& hop : ws_->states[h].nexthops.hops_) {
      if (hop.neighborid != link.system) candidates.push_back({nd, hop.interface, hop.neighborid});
    }
  }
  // Removes adjacent duplicates only; the candidates are sorted by then.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

DAGClosureResult ClosureComputation::convert() {
  ClosureWorkspace& ws = *ws_;
  std::size_t reached = 0;
  // Only visited handles become entries. Handles that were touched but never popped are left out.
  for (NodeHandle h : ws.touched) reached += (ws.flags[h] & ClosureWorkspace::VISITED) ? 1 : 0;
  DAGClosureResult out;
  out.storage_ = std::make_unique<DAGClosureResult::Storage>(
      reached * (sizeof(DAGClosureResult::Entry) + sizeof(ClosureNodeState)) + 64);
  auto& systems = out.storage_->systems;
  systems.reserve(reached);
  auto convert_one = [&](NodeHandle h) {
    auto& [system, heap] = systems.emplace_back();
    system = table_->node(h).system;
    auto& state_hops = ws.states[h].nexthops.hops_;
    std::span<const NeighborNextHopType> hops = all_paths_ ? std::span<const NeighborNextHopType>(ws.collected[h])
                                                           : std::span<const NeighborNextHopType>(state_hops);
    // A system with no next hops, such as the origin, still gets an entry, but with an empty
    // record heap.
    if (hops.empty()) return;
    const uint32_t first = hops.front().distance;
    if (std::all_of(hops.begin(), hops.end(), [first](const auto& x) { return x.distance == first; })) {
      heap.emplace_back();
      heap.back().distance = first;
      if (all_paths_) {
        heap.back().nexthops.hops_ = ComputationNextHopsType::Hops(hops.begin(), hops.end());
      } else {
        // Moves rather than copies: reset clears this state right after convert.
        heap.back().nexthops.hops_ = std::move(state_hops);
      }
      return;
    }
    auto by_distance = [](const NeighborNextHopType& a, const NeighborNextHopType& b) {
      return a.distance < b.distance;
    };
    // Reuses the workspace's merge buffer, which relaxation no longer needs. Its stable sort keeps
    // NextHopOrder within each distance.
    auto& sorted = ws.merged;
    sorted.assign(hops.begin(), hops.end());
    std::stable_sort(sorted.begin(), sorted.end(), by_distance);
    // One record per distinct distance. Example: hops at distances 3, 2 and 3 give a record at 2
    // and a record at 3, and make_max_heap then puts the record at 3 on top.
    for (auto run = sorted.begin(); run != sorted.end();) {
      auto run_end = std::upper_bound(run, sorted.end(), *run, by_distance);
      heap.emplace_back();
      heap.back().distance = run->distance;
      heap.back().nexthops.hops_ = ComputationNextHopsType::Hops(run, run_end);
      run = run_end;
    }
    make_max_heap(heap);
  };
  // Results are kept in ascending system order: a walk of the table's sorted
  // keyed systems when the closure reached a fair share of them, a sort of
  // the reached ones otherwise.
  if (reached * 8 >= table_->known_count()) {
    for (NodeHandle h : table_->order()) {
      if (ws.flags[h] & ClosureWorkspace::VISITED) convert_one(h);
    }
  } else {
    std::vector<std::pair<uint64_t, NodeHandle>> sorted;
    sorted.reserve(reached);
    for (NodeHandle h : ws.touched) {
      if (ws.flags[h] & ClosureWorkspace::VISITED) sorted.emplace_back(table_->node(h).system, h);
    }
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [system, h] : sorted) convert_one(h);
  }
  return out;
}

DAGClosureResult compute_closure(const TIEIndex& index, const runtime::Logger& logger, uint64_t origin,
                                 CompassDirection dir, DAGComputationTypes variant) {
  return ClosureComputation(index, logger, origin, dir, variant).run();
}

// ---- prefix expansion -----------------------------------------------------------

int32_t weighted_metric(const encoding::IPPrefixType& prefix, int32_t metric, std::optional<uint8_t> multiplier) {
  // A prefix is default when its length is 0 in either address family.
  const bool is_default = prefix.is_v4() ? prefix.ipv4prefix()->prefixlen == 0 : prefix.ipv6prefix()->prefixlen == 0;
  if (!is_default || !multiplier) return metric;
  // Computed in 64 bits, then clamped. Example: 1,073,741,824 × 4 = 4,294,967,296 clamps to
  // 2,147,483,647.
  int64_t product = int64_t{metric} * *multiplier;
  return static_cast<int32_t>(
      std::clamp<int64_t>(product, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

ExpandedPrefixes expand_to_prefixes(const DAGClosureResult& result, const TIEIndex& index, CompassDirection dir,
                                    const std::unordered_set<uint64_t>* systems,
                                    const FlatSet<encoding::IPPrefixType>* prefixes,
                                    const std::unordered_map<uint64_t, uint8_t>* multipliers) {
  // Delegates with a logger that discards every line.
  return expand_to_prefixes(result, index, dir, runtime::Logger::discard(), systems, prefixes, multipliers);
}

ExpandedPrefixes expand_to_prefixes(const DAGClosureResult& result, const TIEIndex& index, CompassDirection dir,
                                    const runtime::Logger& logger, const std::unordered_set<uint64_t>* systems,
                                    const FlatSet<encoding::IPPrefixType>* prefixes,
                                    const std::unordered_map<uint64_t, uint8_t>* multipliers) {
  using Run = std::vector<ExpandedPrefixNextHops>;
  // The index's prefix-TIE slot for dir, looked up per system below.
  const auto& slot = index.index(ties::InternalTIETypeType(encoding::TIETypeType::PREFIXTIETYPE), dir);
  const bool weigh = multipliers && !multipliers->empty();
  // One list of runs per result entry, indexed like the result, so each system writes only its own
  // slot.
  std::vector<std::vector<Run>> runs(result.len());

  auto expand_one = [&](std::size_t i) {
    // Named members rather than a structured binding: clang 14 (the fuzz
    // build) cannot capture bindings in the nested lambda.
    const auto& entry = *(result.begin() + static_cast<std::ptrdiff_t>(i));
    const auto& system = entry.first;
    const auto& heap = entry.second;
    if (heap.empty()) return;
    // A null systems filter admits every system; otherwise unlisted systems are skipped.
    if (systems && !systems->contains(system)) return;
    auto found = slot.find(system);
    if (found == slot.end()) return;
    std::optional<uint8_t> multiplier;
    if (weigh) {
      if (auto m = multipliers->find(system); m != multipliers->end()) multiplier = m->second;
    }
    std::vector<std::pair<encoding::IPPrefixType, int32_t>> negative;
    for (const auto& [tieid, tie] : found->second) {
      Run run;
      read_parsed_content(tie, [&](const encoding::TIEElement& element) {
        if (element.kind() == encoding::TIEElement::TRANSITIVE_PREFIXES) runtime::fatal(UNREACHABLE);
        const auto* element_prefixes = element.as_prefixes();
        if (!element_prefixes) return false;
        // Each prefix yields one entry per record of the system's heap.
        run.reserve(element_prefixes->prefixes.size() * heap.size());
        for (const auto& [prefix, attributes] : element_prefixes->prefixes) {
          if (prefixes && !prefixes->contains(prefix)) continue;
          // Negative metrics are collected here and logged after the callback returns.
          if (attributes.metric < 0) {
            negative.emplace_back(prefix, attributes.metric);
            continue;
          }
          const int32_t metric = weighted_metric(prefix, attributes.metric, multiplier);
          for (const auto& record : heap) {
            // The sum is taken in 64 bits and capped at NO_DISTANCE. Example: distance 3 and
            // metric 10 give a total of 13.
            const int64_t total = int64_t{record.distance} + metric;
            run.push_back({prefix, &record, record.distance, metric,
                           static_cast<uint32_t>(std::min<int64_t>(total, NO_DISTANCE))});
          }
        }
        return true;
      });
      // Logged once the entry is no longer locked.
      for (const auto& [prefix, metric] : negative)
        logger.warn("prefix {} originated by {} has the negative metric {}: ignored", prefix, system, metric);
      negative.clear();
      // Only non-empty runs are kept, so every cursor below starts on a valid element.
      if (!run.empty()) runs[i].push_back(std::move(run));
    }
  };
  // Systems are expanded independently into sorted runs, then merged.
  for (std::size_t i = 0; i < result.len(); ++i) expand_one(i);

  // k-way merge of the sorted runs.
  struct Cursor {
    Run* run;
    std::size_t at;
  };
  std::vector<Cursor> cursors;
  std::size_t total = 0;
  for (auto& per_system : runs) {
    for (auto& run : per_system) {
      cursors.push_back({&run, 0});
      total += run.size();
    }
  }
  // The comparison is reversed, so the std heap functions keep the cursor with the smallest
  // current prefix at the front.
  auto later = [](const Cursor& a, const Cursor& b) { return (*b.run)[b.at].prefix < (*a.run)[a.at].prefix; };
  std::make_heap(cursors.begin(), cursors.end(), later);
  ExpandedPrefixes out;
  out.entries_.reserve(total);
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), later);
    Cursor& c = cursors.back();
    auto& entry = (*c.run)[c.at];
    // A new group starts whenever the prefix differs from the last entry written; starts_ holds
    // each group's first index.
    if (out.entries_.empty() || !(out.entries_.back().prefix == entry.prefix))
      out.starts_.push_back(out.entries_.size());
    out.entries_.push_back(std::move(entry));
    // A cursor goes back on the heap while its run has entries left, and is dropped once the run
    // is exhausted.
    if (++c.at < c.run->size()) {
      std::push_heap(cursors.begin(), cursors.end(), later);
    } else {
      cursors.pop_back();
    }
  }
  return out;
}

}  // namespace rift_foundation::dag_closure
