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

constexpr uint32_t NO_DISTANCE = std::numeric_limits<uint32_t>::max();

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

// Ascending order of distinct system IDs. Large lists are radix-sorted a
// byte at a time, skipping the bytes that all IDs share.
void sort_systems(std::vector<uint64_t>& ids) {
  if (ids.size() < 512) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  std::vector<uint64_t> scratch(ids.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 257> count{};
    for (uint64_t id : ids) ++count[((id >> shift) & 0xff) + 1];
    if (std::find(count.begin() + 1, count.end(), ids.size()) != count.end()) continue;
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (uint64_t id : ids) scratch[count[(id >> shift) & 0xff]++] = id;
    ids.swap(scratch);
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

const DAGClosureResult::Records* DAGClosureResult::find(uint64_t system) const {
  auto it = std::lower_bound(systems_.begin(), systems_.end(), system,
                             [](const Entry& e, uint64_t s) { return e.first < s; });
  return (it != systems_.end() && it->first == system) ? &it->second : nullptr;
}

void DAGClosureResult::push(uint64_t system, ClosureNodeState record) {
  auto* heap = const_cast<Records*>(find(system));
  if (!heap) return;
  heap->push_back(std::move(record));
  for (std::size_t i = heap->size() - 1; i > 0;) {
    std::size_t p = (i - 1) / 2;
    if ((*heap)[i].distance <= (*heap)[p].distance) break;
    std::swap((*heap)[i], (*heap)[p]);
    i = p;
  }
}

std::unordered_set<uint64_t> reached_systems(const DAGClosureResult& result) {
  std::unordered_set<uint64_t> out(result.len());
  for (const auto& [system, _] : result) out.insert(system);
  return out;
}

routes::SharedLinksPerSystem links_per_system(std::span<const NeighborNextHopType> nexthops) {
  std::vector<routes::NextHopRecord> records;
  records.reserve(nexthops.size());
  for (const auto& hop : nexthops) {
    records.push_back({static_cast<int64_t>(hop.neighborid), hop.distance, {static_cast<int32_t>(hop.interface)}});
  }
  return routes::CompositeNextHop::links_per_system_from(std::move(records));
}

// ---- the computation ----------------------------------------------------------

// The working data of one closure; nothing outlives run().
class ClosureComputation {
 public:
  ClosureComputation(const TIEIndex& index, const runtime::Logger& logger, uint64_t origin, CompassDirection dir,
                     DAGComputationTypes variant)
      : index_(index), origin_(origin), dir_(dir), variant_(variant) {
    auto id = rift_extended_structures::uniqueid::LocalSPFIDs().next();
    if (!id) runtime::fatal("SPFIDGENERATOR MUST be circular");
    // Every line of a closure is a debug line: without debug output the
    // child logger is not even made.
    debug_ = logger.enabled(Level::Debug);
    if (debug_) log_.emplace(logger.child("COMPUTATION_ID", *id));
  }

  DAGClosureResult run();

 private:
  // What the relaxation needs of one neighbour entry, copied out under the
  // entry's lock so that no lock is held while backlinks are tested.
  struct NeighborCopy {
    uint64_t system;
    uint16_t level;
    uint32_t cost;
    bool has_links;
    uint32_t links_begin;
    uint32_t links_end;
  };

  bool level_fits(uint16_t neighbor, uint16_t own) const {
    return dir_ == CompassDirection::North ? neighbor > own : neighbor <= own;
  }
  std::optional<uint16_t> copy_neighbors(const ties::TIEWeakAsyncRef& tie, bool is_origin);
  void relax(std::size_t h, uint64_t id, uint32_t d, uint16_t level);
  void build_candidates(std::size_t h, uint64_t id, const NeighborCopy& nb, uint32_t cost, uint32_t nd);
  DAGClosureResult convert();

  const TIEIndex& index_;
  const uint64_t origin_;
  const CompassDirection dir_;
  const DAGComputationTypes variant_;
  std::optional<runtime::Logger> log_;
  bool debug_ = false;

  std::vector<uint64_t> nodes_;
  std::vector<ClosureNodeState> states_;
  std::vector<uint8_t> visited_;
  std::optional<AddressableHeap> heap_;
  // ALL_PATHS only: how often each node was entered, and what it collected.
  std::vector<uint32_t> entered_;
  std::vector<std::vector<NeighborNextHopType>> collected_;

  std::vector<NeighborCopy> neighbors_;
  std::size_t neighbor_count_ = 0;
  std::vector<uint32_t> links_;
  std::vector<NeighborNextHopType> candidates_;
  std::vector<NeighborNextHopType> merged_;
};

DAGClosureResult ClosureComputation::run() {
  if (dir_ != CompassDirection::North && dir_ != CompassDirection::South)
    runtime::fatal("assertion failed: dir == CompassDirection::North || dir == CompassDirection::South");
  if (dir_ == CompassDirection::North && variant_ == DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER)
    runtime::fatal(
        "assertion failed: dir == CompassDirection::South ||\n    *variant != "
        "DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER");
  const CompassDirection reverse = ties::reverse(dir_);

  const auto& north = index_.index(ties::NODETIE, CompassDirection::North);
  const auto& south = index_.index(ties::NODETIE, CompassDirection::South);
  nodes_.reserve(north.size() + south.size());
  for (const auto& [system, _] : north) nodes_.push_back(system);
  for (const auto& [system, _] : south) {
    if (!north.contains(system)) nodes_.push_back(system);
  }
  sort_systems(nodes_);
  const std::size_t n = nodes_.size();

  if (debug_) log_->debug("running {} {} graph closure on {} nodes originating in {}", dir_, variant_, n, origin_);

  auto origin_at = std::lower_bound(nodes_.begin(), nodes_.end(), origin_);
  if (origin_at == nodes_.end() || *origin_at != origin_) {
    if (debug_) log_->debug("no {} self originated node TIE found", dir_);
    return {};
  }

  states_.resize(n);
  visited_.assign(n, 0);
  heap_.emplace(n);
  if (variant_ == DAGComputationTypes::ALL_PATHS) {
    entered_.assign(n, 0);
    collected_.resize(n);
  }
  heap_->insert(static_cast<std::size_t>(origin_at - nodes_.begin()), 0);

  while (auto top = heap_->pop()) {
    const std::size_t h = top->handle;
    const uint32_t d = top->key;
    const uint64_t id = nodes_[h];
    visited_[h] = 1;
    if (debug_) log_->debug("++ Entering node {} @ {}", id, d);
    if (variant_ == DAGComputationTypes::ALL_PATHS) {
      ++entered_[h];
      auto& into = collected_[h];
      merged_.clear();
      std::set_union(into.begin(), into.end(), states_[h].nexthops.hops_.begin(), states_[h].nexthops.hops_.end(),
                     std::back_inserter(merged_), NextHopOrder{});
      into.swap(merged_);
    }

    const bool is_origin = id == origin_;
    const CompassDirection slot_dir =
        (is_origin && variant_ == DAGComputationTypes::SPF_OTHER_NODE_IN_LAYER) ? CompassDirection::South : reverse;
    const auto& slot = index_.index(ties::NODETIE, slot_dir);
    auto found = slot.find(id);
    if (found == slot.end()) {
      if (debug_) log_->debug("++++ NO tie for node {} in {} found", id, slot_dir);
      continue;
    }
    for (const auto& [tieid, tie] : found->second) {
      auto level = copy_neighbors(tie, is_origin);
      if (level) relax(h, id, d, *level);
    }
  }
  return convert();
}

std::optional<uint16_t> ClosureComputation::copy_neighbors(const ties::TIEWeakAsyncRef& tie, bool is_origin) {
  neighbors_.clear();
  links_.clear();
  auto level = read_parsed_content(tie, [&](const encoding::TIEElement& element) -> std::optional<uint16_t> {
    const auto* node = element.as_node();
    if (!node) return std::nullopt;
    const auto own_level = static_cast<uint16_t>(node->level);
    neighbor_count_ = node->neighbors.size();
    for (const auto& [system, entry] : node->neighbors) {
      // Without debug output a neighbour against the direction is skipped
      // whatever else holds, so it is not even copied.
      if (!debug_ && !level_fits(static_cast<uint16_t>(entry.level), own_level)) continue;
      NeighborCopy copy{static_cast<uint64_t>(system),
                        static_cast<uint16_t>(entry.level),
                        entry.cost ? static_cast<uint32_t>(*entry.cost) : 1,
                        false,
                        0,
                        0};
      if (is_origin && entry.link_ids) {
        copy.has_links = true;
        copy.links_begin = static_cast<uint32_t>(links_.size());
        for (const auto& pair : *entry.link_ids) links_.push_back(static_cast<uint32_t>(pair.local_id));
        copy.links_end = static_cast<uint32_t>(links_.size());
      }
      neighbors_.push_back(copy);
    }
    return static_cast<uint16_t>(node->level);
  });
  return level ? *level : std::nullopt;
}

void ClosureComputation::relax(std::size_t h, uint64_t id, uint32_t d, uint16_t level) {
  const bool all_paths = variant_ == DAGComputationTypes::ALL_PATHS;
  if (debug_) log_->debug("++++ Entering node {} dist {} with {} neighbors", id, d, neighbor_count_);
  for (const NeighborCopy& nb : neighbors_) {
    auto at = std::lower_bound(nodes_.begin(), nodes_.end(), nb.system);
    const bool known = at != nodes_.end() && *at == nb.system;
    const std::size_t g = static_cast<std::size_t>(at - nodes_.begin());
    if (known && visited_[g] && !all_paths) continue;

    if (!level_fits(nb.level, level)) {
      if (debug_) log_->debug("---- node {} in level {} is opposite DAG closure direction", nb.system, nb.level);
      continue;
    }
    if (!known) {
      if (debug_) log_->debug("---- no {} node {} TIEs", dir_, nb.system);
      continue;
    }
    if (debug_) log_->debug("++ Link to node {} @ hndl {} checking backlinks {}", nb.system, g, dir_);
    if (nb.cost == 0 || !TIEIndex::has_backlink(index_, id, level, nb.system, dir_)) {
      if (debug_) log_->debug("------ no backlink in {} direction from {} to {} or cost = 0", dir_, nb.system, id);
      continue;
    }
    if (debug_) log_->debug("++++++ found backlink in {}", dir_);

    const uint32_t nd = saturating_add(d, nb.cost);
    if (!heap_->contains(g)) {
      // Under ALL_PATHS a node is entered at most once per node of the graph,
      // so a cycle (levels reported inconsistently) cannot feed itself for ever.
      if (all_paths && entered_[g] >= nodes_.size()) continue;
      heap_->insert(g, nd);
    } else {
      heap_->decrease_key(g, nd);
    }
    ClosureNodeState& target = states_[g];
    if (nd > target.distance && !all_paths) continue;

    build_candidates(h, id, nb, nb.cost, nd);
    auto& hops = target.nexthops.hops_;
    if (nd < target.distance && variant_ == DAGComputationTypes::SPF) {
      hops.swap(candidates_);
    } else {
      merged_.clear();
      std::set_union(hops.begin(), hops.end(), candidates_.begin(), candidates_.end(), std::back_inserter(merged_),
                     NextHopOrder{});
      hops.swap(merged_);
    }
    if (debug_) log_->debug("++++++ added {} @ {} nhops {}", nb.system, nd, target.nexthops);
    target.distance = nd;
  }
}

void ClosureComputation::build_candidates(std::size_t h, uint64_t id, const NeighborCopy& nb, uint32_t cost,
                                          uint32_t nd) {
  candidates_.clear();
  if (id == origin_) {
    if (!nb.has_links) {
      candidates_.push_back({cost, 0, nb.system});
      return;
    }
    for (uint32_t i = nb.links_begin; i < nb.links_end; ++i) candidates_.push_back({cost, links_[i], nb.system});
    if (!std::is_sorted(candidates_.begin(), candidates_.end(), NextHopOrder{}))
      std::sort(candidates_.begin(), candidates_.end(), NextHopOrder{});
  } else {
    for (const auto& hop : states_[h].nexthops.hops_) {
      if (hop.neighborid != nb.system) candidates_.push_back({nd, hop.interface, hop.neighborid});
    }
  }
  candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
}

DAGClosureResult ClosureComputation::convert() {
  std::vector<std::size_t> entered;
  entered.reserve(nodes_.size());
  for (std::size_t h = 0; h < nodes_.size(); ++h) {
    if (visited_[h]) entered.push_back(h);
  }
  DAGClosureResult out;
  out.systems_.resize(entered.size());
  const bool all_paths = variant_ == DAGComputationTypes::ALL_PATHS;
  auto convert_one = [&](std::size_t i) {
    const std::size_t h = entered[i];
    auto& [system, heap] = out.systems_[i];
    system = nodes_[h];
    std::vector<NeighborNextHopType> hops = all_paths ? std::move(collected_[h]) : std::move(states_[h].nexthops.hops_);
    if (hops.empty()) return;
    auto by_distance = [](const NeighborNextHopType& a, const NeighborNextHopType& b) {
      return a.distance < b.distance;
    };
    const uint32_t first = hops.front().distance;
    if (std::all_of(hops.begin(), hops.end(), [first](const auto& x) { return x.distance == first; })) {
      heap.emplace_back();
      heap.back().distance = first;
      heap.back().nexthops.hops_ = std::move(hops);
      return;
    }
    std::stable_sort(hops.begin(), hops.end(), by_distance);
    for (auto run = hops.begin(); run != hops.end();) {
      auto run_end = std::upper_bound(run, hops.end(), *run, by_distance);
      heap.emplace_back();
      heap.back().distance = run->distance;
      heap.back().nexthops.hops_.assign(run, run_end);
      run = run_end;
    }
    make_max_heap(heap);
  };
  // Each system is converted on its own; the work per system (mostly a move)
  // is far below the cost of handing it to another thread.
  for (std::size_t i = 0; i < entered.size(); ++i) convert_one(i);
  return out;
}

DAGClosureResult compute_closure(const TIEIndex& index, const runtime::Logger& logger, uint64_t origin,
                                 CompassDirection dir, DAGComputationTypes variant) {
  return ClosureComputation(index, logger, origin, dir, variant).run();
}

// ---- prefix expansion -----------------------------------------------------------

int32_t weighted_metric(const encoding::IPPrefixType& prefix, int32_t metric, std::optional<uint8_t> multiplier) {
  const bool is_default = prefix.is_v4() ? prefix.ipv4prefix()->prefixlen == 0 : prefix.ipv6prefix()->prefixlen == 0;
  if (!is_default || !multiplier) return metric;
  int64_t product = int64_t{metric} * *multiplier;
  return static_cast<int32_t>(
      std::clamp<int64_t>(product, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

ExpandedPrefixes expand_to_prefixes(const DAGClosureResult& result, const TIEIndex& index, CompassDirection dir,
                                    const std::unordered_set<uint64_t>* systems,
                                    const FlatSet<encoding::IPPrefixType>* prefixes,
                                    const std::unordered_map<uint64_t, uint8_t>* multipliers) {
  using Run = std::vector<ExpandedPrefixNextHops>;
  const auto& slot = index.index(ties::InternalTIETypeType(encoding::TIETypeType::PREFIXTIETYPE), dir);
  const bool weigh = multipliers && !multipliers->empty();
  std::vector<std::vector<Run>> runs(result.len());

  auto expand_one = [&](std::size_t i) {
    // Named members rather than a structured binding: clang 14 (the fuzz
    // build) cannot capture bindings in the nested lambda.
    const auto& entry = *(result.begin() + static_cast<std::ptrdiff_t>(i));
    const auto& system = entry.first;
    const auto& heap = entry.second;
    if (heap.empty()) return;
    if (systems && !systems->contains(system)) return;
    auto found = slot.find(system);
    if (found == slot.end()) return;
    std::optional<uint8_t> multiplier;
    if (weigh) {
      if (auto m = multipliers->find(system); m != multipliers->end()) multiplier = m->second;
    }
    for (const auto& [tieid, tie] : found->second) {
      Run run;
      read_parsed_content(tie, [&](const encoding::TIEElement& element) {
        if (element.kind() == encoding::TIEElement::TRANSITIVE_PREFIXES) runtime::fatal(UNREACHABLE);
        const auto* element_prefixes = element.as_prefixes();
        if (!element_prefixes) return false;
        run.reserve(element_prefixes->prefixes.size() * heap.size());
        for (const auto& [prefix, attributes] : element_prefixes->prefixes) {
          if (prefixes && !prefixes->contains(prefix)) continue;
          const int32_t metric = weighted_metric(prefix, attributes.metric, multiplier);
          for (const auto& record : heap) {
            const int64_t total = int64_t{record.distance} + metric;
            run.push_back({prefix, &record, record.distance, metric,
                           static_cast<uint32_t>(std::clamp<int64_t>(total, 0, NO_DISTANCE))});
          }
        }
        return true;
      });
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
  auto later = [](const Cursor& a, const Cursor& b) { return (*b.run)[b.at].prefix < (*a.run)[a.at].prefix; };
  std::make_heap(cursors.begin(), cursors.end(), later);
  ExpandedPrefixes out;
  out.entries_.reserve(total);
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), later);
    Cursor& c = cursors.back();
    auto& entry = (*c.run)[c.at];
    if (out.entries_.empty() || !(out.entries_.back().prefix == entry.prefix))
      out.starts_.push_back(out.entries_.size());
    out.entries_.push_back(std::move(entry));
    if (++c.at < c.run->size()) {
      std::push_heap(cursors.begin(), cursors.end(), later);
    } else {
      cursors.pop_back();
    }
  }
  return out;
}

}  // namespace rift_foundation::dag_closure
