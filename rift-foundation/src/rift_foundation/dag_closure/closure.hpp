// The shortest-path closure over node TIEs: from one origin, northbound or
// southbound, which systems are reached, at what distance and through which
// first-hop neighbours and local links; its result, and the expansion of a
// result into the prefixes those systems advertise.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <memory_resource>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rift_foundation/dag_closure/tie_index.hpp"
#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/inline_vector.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_foundation::dag_closure {

enum class DAGComputationTypes : uint8_t { SPF = 0, SPF_OTHER_NODE_IN_LAYER = 1, ALL_PATHS = 2 };
std::string_view to_string(DAGComputationTypes variant);

// One next hop of a reached system: the path's distance, the origin's local
// link to the first hop, and the first hop itself.
struct NeighborNextHopType {
  uint32_t distance = 0;
  uint32_t interface = 0;
  uint64_t neighborid = 0;

  // NeighborNextHopType { distance: 2, interface: 4097, neighborid: 1001 }
  std::string to_string() const;
  friend bool operator==(const NeighborNextHopType&, const NeighborNextHopType&) = default;
};

// Set order of next hops: first hop, then link, then distance.
struct NextHopOrder {
  bool operator()(const NeighborNextHopType& a, const NeighborNextHopType& b) const {
    if (a.neighborid != b.neighborid) return a.neighborid < b.neighborid;
    if (a.interface != b.interface) return a.interface < b.interface;
    return a.distance < b.distance;
  }
};

// A set of next hops, kept as one sorted vector: sets are small, copied and
// merged on every relaxation, and read far more than searched. The first one
// is kept in place, so a system reached through one next hop costs no
// allocation.
class ComputationNextHopsType {
 public:
  using Hops = InlineVector<NeighborNextHopType, 1>;
  using const_iterator = Hops::const_iterator;

  ComputationNextHopsType() = default;
  ComputationNextHopsType(std::initializer_list<NeighborNextHopType> hops);

  const_iterator begin() const { return hops_.begin(); }
  const_iterator end() const { return hops_.end(); }
  std::size_t size() const { return hops_.size(); }
  bool empty() const { return hops_.empty(); }
  bool contains(const NeighborNextHopType& hop) const;
  void insert(const NeighborNextHopType& hop);
  std::span<const NeighborNextHopType> iter() const { return hops_; }

  // ComputationNextHopsType({NeighborNextHopType { ... }, ...})
  std::string to_string() const;
  friend bool operator==(const ComputationNextHopsType&, const ComputationNextHopsType&) = default;

 private:
  friend class ClosureComputation;
  Hops hops_;  // sorted by NextHopOrder, no duplicates
};

// The next hops that reach a system at one distance.
struct ClosureNodeState {
  ComputationNextHopsType nexthops;
  uint32_t distance = UINT32_MAX;

  // ClosureNodeState { nexthops: ComputationNextHopsType({...}), distance: 2 }
  std::string to_string() const;
  friend bool operator==(const ClosureNodeState&, const ClosureNodeState&) = default;
};

// Per reached system (the origin included), its next-hop records as a
// max-heap by distance: the farthest record on top. Systems are kept in
// ascending order of identifier. All records of a closure's result live in
// one block of memory, released with the result; moving a result leaves
// them in place.
class DAGClosureResult {
 public:
  using Records = std::pmr::vector<ClosureNodeState>;
  using Entry = std::pair<uint64_t, Records>;
  using const_iterator = std::pmr::vector<Entry>::const_iterator;

  DAGClosureResult() = default;
  DAGClosureResult(const DAGClosureResult& other);
  DAGClosureResult& operator=(const DAGClosureResult& other);
  DAGClosureResult(DAGClosureResult&&) noexcept = default;
  DAGClosureResult& operator=(DAGClosureResult&&) noexcept = default;

  std::size_t len() const { return storage_ ? storage_->systems.size() : 0; }
  bool empty() const { return len() == 0; }
  // The records of a system in heap order, or none when it was not reached.
  const Records* find(uint64_t system) const;
  // Adds a record to a reached system's heap; for any other system it is dropped.
  void push(uint64_t system, ClosureNodeState record);

  const_iterator begin() const;
  const_iterator end() const;

 private:
  friend class ClosureComputation;
  struct Storage {
    explicit Storage(std::size_t bytes) : memory(bytes), systems(&memory) {}
    std::pmr::monotonic_buffer_resource memory;
    std::pmr::vector<Entry> systems;
  };
  std::unique_ptr<Storage> storage_;
};

// From the origin in direction South or North, every system reached over
// backlink-confirmed links. Under ALL_PATHS a node is entered at most once
// per node of the graph, so cycles (levels reported inconsistently) end.
DAGClosureResult compute_closure(const TIEIndex& index, const runtime::Logger& logger, uint64_t origin,
                                 CompassDirection dir, DAGComputationTypes variant);

std::unordered_set<uint64_t> reached_systems(const DAGClosureResult& result);

// The composite next hop of a set of next hops: per first hop, its distance
// and local links.
routes::SharedLinksPerSystem links_per_system(std::span<const NeighborNextHopType> nexthops);

// One way a prefix is reached: the prefix, one next-hop record of its
// advertising system (owned by the closure result, which must outlive this),
// and the metrics. Metric and total saturate instead of wrapping.
struct ExpandedPrefixNextHops {
  encoding::IPPrefixType prefix;
  const ClosureNodeState* nexthops;
  uint32_t distance;
  int32_t metric;
  uint32_t total;
};

// The expansion's entries in ascending prefix order, grouped by prefix.
class ExpandedPrefixes {
 public:
  using Group = std::span<const ExpandedPrefixNextHops>;

  class iterator {
   public:
    iterator(const ExpandedPrefixes* owner, std::size_t group) : owner_(owner), group_(group) {}
    Group operator*() const { return owner_->group(group_); }
    iterator& operator++() {
      ++group_;
      return *this;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const ExpandedPrefixes* owner_;
    std::size_t group_;
  };

  std::size_t group_count() const { return starts_.size(); }
  Group group(std::size_t i) const {
    std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : entries_.size();
    return Group(entries_.data() + starts_[i], end - starts_[i]);
  }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, starts_.size()); }
  const std::vector<ExpandedPrefixNextHops>& entries() const { return entries_; }

 private:
  friend ExpandedPrefixes expand_to_prefixes(const DAGClosureResult&, const TIEIndex&, CompassDirection,
                                             const runtime::Logger&, const std::unordered_set<uint64_t>*,
                                             const FlatSet<encoding::IPPrefixType>*,
                                             const std::unordered_map<uint64_t, uint8_t>*);
  std::vector<ExpandedPrefixNextHops> entries_;
  std::vector<std::size_t> starts_;
};

// The prefixes of the reached systems' prefix TIEs of direction `dir`, each
// with every next-hop record of its system. Null filters and multipliers
// mean none; a multiplier applies to default prefixes only. A prefix with a
// negative metric is another node's invalid input: it yields no entry and a
// WARN line naming it and its originator.
ExpandedPrefixes expand_to_prefixes(const DAGClosureResult& result, const TIEIndex& index, CompassDirection dir,
                                    const runtime::Logger& logger,
                                    const std::unordered_set<uint64_t>* systems = nullptr,
                                    const FlatSet<encoding::IPPrefixType>* prefixes = nullptr,
                                    const std::unordered_map<uint64_t, uint8_t>* multipliers = nullptr);
// The same, logging nothing.
ExpandedPrefixes expand_to_prefixes(const DAGClosureResult& result, const TIEIndex& index, CompassDirection dir,
                                    const std::unordered_set<uint64_t>* systems = nullptr,
                                    const FlatSet<encoding::IPPrefixType>* prefixes = nullptr,
                                    const std::unordered_map<uint64_t, uint8_t>* multipliers = nullptr);

// The metric of a prefix as the expansion weighs it: default prefixes (length
// 0) multiplied by the system's multiplier, saturated to the signed range.
int32_t weighted_metric(const encoding::IPPrefixType& prefix, int32_t metric, std::optional<uint8_t> multiplier);

}  // namespace rift_foundation::dag_closure

template <>
struct std::hash<rift_foundation::dag_closure::NeighborNextHopType> {
  std::size_t operator()(const rift_foundation::dag_closure::NeighborNextHopType& h) const noexcept {
    std::size_t seed = std::hash<uint64_t>{}(h.neighborid);
    return seed ^ (std::hash<uint64_t>{}((uint64_t{h.distance} << 32) | h.interface) + 0x9e3779b97f4a7c15ULL +
                   (seed << 6) + (seed >> 2));
  }
};

template <class T>
  requires(std::is_same_v<T, rift_foundation::dag_closure::NeighborNextHopType> ||
           std::is_same_v<T, rift_foundation::dag_closure::ComputationNextHopsType> ||
           std::is_same_v<T, rift_foundation::dag_closure::ClosureNodeState>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<rift_foundation::dag_closure::DAGComputationTypes> : fmt::formatter<std::string_view> {
  auto format(rift_foundation::dag_closure::DAGComputationTypes v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_foundation::dag_closure::to_string(v), ctx);
  }
};
