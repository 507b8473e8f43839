// The node TIEs of a TIE index as the closures and the same-level view read
// them, so that no call walks the index or locks an entry: dense node handles
// and, per node TIE, its neighbours split by the level rule, each with its
// cost, local link IDs and whether the neighbour lists it back. A cache of the
// entries that the index keeps as node TIEs are inserted, replaced and removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rift_foundation/ties.hpp"

namespace rift_foundation::dag_closure {

class TIEIndex;
using ties::CompassDirection;

// Originators hash with a per-process random key, so no neighbour can choose
// system identifiers that pile up in one bucket.
struct OriginatorHash {
  std::size_t operator()(uint64_t originator) const noexcept;
};

using NodeHandle = uint32_t;

// One neighbour entry of a node TIE.
struct AdjacencyLink {
  static constexpr uint8_t HAS_LINK_IDS = 1;
  static constexpr uint8_t HAS_BANDWIDTH = 2;
  static constexpr uint8_t BACKLINK = 4;

  uint64_t system;
  NodeHandle target;
  // The entry's cost, 1 when it has none.
  uint32_t cost;
  uint32_t links_begin;
  uint32_t links_end;
  // TIE number of the neighbour's first node TIE that listed this link back
  // when it was read; meaningful with BACKLINK.
  uint32_t confirmed_by;
  int32_t bandwidth;
  int16_t level;
  uint8_t flags;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
  std::optional<int32_t> bandwidth_value() const {
    return has(HAS_BANDWIDTH) ? std::optional<int32_t>(bandwidth) : std::nullopt;
  }
};

// One node TIE as read from its entry. Its links are in two parts, each in
// ascending (signed) neighbour order: first the neighbours above the TIE's
// level (what a North closure may take), then those at or below it (South).
struct AdjacencyTIE {
  AdjacencyTIE(const ties::TIEID& tieid, ties::WeakTIEEntry weak) : id(tieid), entry(std::move(weak)) {}

  ties::TIEID id;
  ties::WeakTIEEntry entry;
  // The entry held a node element when it was read.
  bool node = false;
  int16_t level = 0;
  std::optional<bool> overload;
  std::optional<bool> flood_reduction;
  uint32_t up_end = 0;
  std::vector<AdjacencyLink> links;
  std::vector<uint32_t> link_ids;

  // The LSDB has dropped the entry: readers treat the TIE as absent.
  bool gone() const { return entry.expired(); }
  std::span<const AdjacencyLink> above() const { return {links.data(), up_end}; }
  std::span<const AdjacencyLink> at_or_below() const { return {links.data() + up_end, links.size() - up_end}; }
  bool is_above(const AdjacencyLink& link) const { return &link < links.data() + up_end; }
  std::span<const uint32_t> local_links(const AdjacencyLink& link) const {
    return {link_ids.data() + link.links_begin, link.links_end - link.links_begin};
  }
  bool lists(uint64_t system) const;
  // Every link in the order of the TIE's neighbour map.
  template <class F>
  void for_each_in_order(F&& f) const {
    std::size_t up = 0;
    std::size_t down = up_end;
    while (up < up_end || down < links.size()) {
      bool take_up = down == links.size() ||
                     (up < up_end && static_cast<int64_t>(links[up].system) < static_cast<int64_t>(links[down].system));
      f(links[take_up ? up++ : down++]);
    }
  }
};

// A system that originates node TIEs or is named as a neighbour in one.
struct AdjacencyNode {
  uint64_t system = 0;
  // A key of the South / North node slot of the index.
  std::array<bool, 2> in_slot{};
  // How many links name it.
  uint32_t referenced = 0;
  // South and North node TIEs, in ascending TIE ID order.
  std::array<std::vector<AdjacencyTIE>, 2> ties;

  bool known() const { return in_slot[0] || in_slot[1]; }
};

class AdjacencyTable {
 public:
  static constexpr NodeHandle NONE = UINT32_MAX;
  // Column of a direction's node TIEs: 0 South, 1 North.
  static std::size_t column(CompassDirection dir) { return dir == CompassDirection::North ? 1 : 0; }

  AdjacencyTable();

  // NONE for a system that is neither keyed nor named.
  NodeHandle handle(uint64_t system) const;
  const AdjacencyNode& node(NodeHandle h) const { return nodes_[h]; }
  // Handles run below this.
  std::size_t capacity() const { return nodes_.size(); }
  // The keyed systems, ascending.
  std::span<const NodeHandle> order() const { return order_; }
  std::size_t known_count() const { return order_.size(); }
  // Position of a keyed system among the keyed systems.
  std::size_t rank(NodeHandle h) const;

  // True when the neighbour's own node TIE of the reverse direction (South
  // for a link above `tie`'s level, North otherwise) lists `near_end` and
  // reports a level other than `tie`'s.
  bool backlink(const AdjacencyTIE& tie, const AdjacencyLink& link, uint64_t near_end) const;

  // Reads one node TIE again from its entry.
  void set_tie(const ties::TIEWeakAsyncRef& ref);
  void remove_originator(uint64_t system);
  // The whole table afresh from the index's node slots.
  void rebuild(const TIEIndex& index);

 private:
  NodeHandle ensure(uint64_t system);
  void mark_keyed(NodeHandle h, std::size_t col);
  void unmark_keyed(NodeHandle h);
  void release(NodeHandle h);
  AdjacencyTIE read(const ties::TIEWeakAsyncRef& ref);
  bool confirmed(std::span<const AdjacencyTIE> theirs, uint64_t near_end, int16_t level) const;
  void recompute(AdjacencyTIE& tie, AdjacencyLink& link, uint64_t near_end);
  // Links of the named systems to `h` whose backlink reads `h`'s column `col`.
  void recompute_towards(NodeHandle h, std::size_t col, const std::vector<NodeHandle>& from);
  void drop_references(const AdjacencyTIE& tie);

  std::vector<AdjacencyNode> nodes_;
  std::vector<NodeHandle> free_;
  std::unordered_map<uint64_t, NodeHandle, OriginatorHash> handles_;
  std::vector<NodeHandle> order_;
};

}  // namespace rift_foundation::dag_closure
