/*
 * Keeps, for every system seen, a compact handle and its node TIEs per direction column. For every
 * link in those TIEs it tracks whether the neighbour's own node TIEs list the originator back.
 * set_tie() reads a TIE into links with the upward ones first, and recomputes that flag on the
 * TIE's own links and on neighbours' links pointing at its originator; remove_originator() undoes
 * this. Handles are counted by the links naming them and are freed once they are neither keyed nor
 * referenced.
 */
#include "rift_foundation/dag_closure/adjacency.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "rift_foundation/dag_closure/tie_index.hpp"

namespace rift_foundation::dag_closure {

namespace {

auto by_signed_system = [](const AdjacencyLink& link, uint64_t system) {
  // Links are searched in signed 64-bit order, so each part must be sorted that way; a system at
  // or above 2^63 sorts before small ones.
  return static_cast<int64_t>(link.system) < static_cast<int64_t>(system);
};

// The link to `system` within one part of a TIE's links, or null.
AdjacencyLink* find_link(std::span<AdjacencyLink> part, uint64_t system) {
  auto it = std::lower_bound(part.begin(), part.end(), system, by_signed_system);
  return (it != part.end() && it->system == system) ? &*it : nullptr;
}

constexpr std::array<CompassDirection, 2> COLUMNS = {CompassDirection::South, CompassDirection::North};

}  // namespace

bool AdjacencyTIE::lists(uint64_t system) const {
  for (auto part : {above(), at_or_below()}) {
    auto it = std::lower_bound(part.begin(), part.end(), system, by_signed_system);
    if (it != part.end() && it->system == system) return true;
  }
  return false;
}

AdjacencyTable::AdjacencyTable() = default;

NodeHandle AdjacencyTable::handle(uint64_t system) const {
  auto it = handles_.find(system);
  return it == handles_.end() ? NONE : it->second;
}

std::size_t AdjacencyTable::rank(NodeHandle h) const {
  // Requires h to be in order_; its position is found by binary search on system.
  const uint64_t system = nodes_[h].system;
  return static_cast<std::size_t>(std::lower_bound(order_.begin(), order_.end(), system,
                                                   [&](NodeHandle o, uint64_t s) { return nodes_[o].system < s; }) -
                                  order_.begin());
}

bool AdjacencyTable::confirmed(std::span<const AdjacencyTIE> theirs, uint64_t near_end, int16_t level) const {
  return std::any_of(theirs.begin(), theirs.end(), [&](const AdjacencyTIE& t) {
    // Levels are compared as unsigned 16-bit values; gone TIEs and non-node TIEs never confirm.
    return t.node && static_cast<uint16_t>(t.level) != static_cast<uint16_t>(level) && !t.gone() && t.lists(near_end);
  });
}

bool AdjacencyTable::backlink(const AdjacencyTIE& tie, const AdjacencyLink& link, uint64_t near_end) const {
  if (!link.has(AdjacencyLink::BACKLINK)) return false;
  const auto& theirs = nodes_[link.target].ties[tie.is_above(link) ? 0 : 1];
  for (const auto& t : theirs) {
    // Only the first TIE carrying the recorded number is checked; if it is gone, or no TIE carries
    // it, the full scan below decides.
    if (t.id.tienr() != link.confirmed_by) continue;
    if (!t.gone()) return true;
    break;
  }
  // The confirming entry was dropped since: another may still confirm.
  return confirmed(theirs, near_end, tie.level);
}

void AdjacencyTable::recompute(AdjacencyTIE& tie, AdjacencyLink& link, uint64_t near_end) {
  // The flag is cleared first so that a link no TIE confirms ends up without it; backlink() then
  // ignores the old confirmed_by.
  link.flags &= static_cast<uint8_t>(~AdjacencyLink::BACKLINK);
  for (const auto& t : nodes_[link.target].ties[tie.is_above(link) ? 0 : 1]) {
    if (t.node && static_cast<uint16_t>(t.level) != static_cast<uint16_t>(tie.level) && !t.gone() &&
        t.lists(near_end)) {
      link.flags |= AdjacencyLink::BACKLINK;
      link.confirmed_by = t.id.tienr();
      return;
    }
  }
}

// For each y, only y's links to h in the part matching col are recomputed: the first up_end links
// for column 0, the rest for column 1.
void AdjacencyTable::recompute_towards(NodeHandle h, std::size_t col, const std::vector<NodeHandle>& from) {
  const uint64_t system = nodes_[h].system;
  for (NodeHandle y : from) {
    const uint64_t near_end = nodes_[y].system;
    for (auto& list : nodes_[y].ties) {
      for (auto& t : list) {
        std::span<AdjacencyLink> part =
            col == 0 ? std::span<AdjacencyLink>(t.links.data(), t.up_end)
                     : std::span<AdjacencyLink>(t.links.data() + t.up_end, t.links.size() - t.up_end);
        if (auto* link = find_link(part, system)) recompute(t, *link, near_end);
      }
    }
  }
}

NodeHandle AdjacencyTable::ensure(uint64_t system) {
  // The NONE placeholder lets one lookup both find and insert; it is overwritten below once a
  // handle is chosen.
  auto [it, added] = handles_.try_emplace(system, NONE);
  if (!added) return it->second;
  NodeHandle h;
  // Freed handles are reused last-in first-out, so nodes_ never shrinks.
  if (!free_.empty()) {
    h = free_.back();
    free_.pop_back();
  } else {
    h = static_cast<NodeHandle>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[h].system = system;
  it->second = h;
  return h;
}

void AdjacencyTable::mark_keyed(NodeHandle h, std::size_t col) {
  auto& n = nodes_[h];
  if (!n.known()) {
    const uint64_t system = n.system;
    auto at = std::lower_bound(order_.begin(), order_.end(), system,
                               [&](NodeHandle o, uint64_t s) { return nodes_[o].system < s; });
    order_.insert(at, h);
  }
  n.in_slot[col] = true;
}

void AdjacencyTable::unmark_keyed(NodeHandle h) {
  auto& n = nodes_[h];
  if (!n.known()) return;
  n.in_slot = {};
  // rank() reads nodes_[h].system, so this must run before release() resets the node.
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(rank(h)));
}

// A system neither keyed nor named gives its handle back.
void AdjacencyTable::release(NodeHandle h) {
  auto& n = nodes_[h];
  // A node stays while known() holds or while any link still names it.
  if (n.known() || n.referenced > 0) return;
  handles_.erase(n.system);
  n = AdjacencyNode{};
  free_.push_back(h);
}

void AdjacencyTable::drop_references(const AdjacencyTIE& tie) {
  for (const auto& link : tie.links) {
    --nodes_[link.target].referenced;
    release(link.target);
  }
}

AdjacencyTIE AdjacencyTable::read(const ties::TIEWeakAsyncRef& ref) {
  AdjacencyTIE tie(ref.key().id(), ref.weakref);
  read_parsed_content(ref, [&](const encoding::TIEElement& element) {
    const auto* node = element.as_node();
    if (!node) return false;
    tie.node = true;
    tie.level = node->level;
    tie.overload = node->flags ? node->flags->overload : std::nullopt;
    tie.flood_reduction = node->capabilities ? node->capabilities->flood_reduction : std::nullopt;
    tie.links.reserve(node->neighbors.size());
    const auto own = static_cast<uint16_t>(node->level);
    // Makes two passes over neighbors: first those whose level is above the TIE's own, then the
    // rest, so links[0, up_end) are the upward ones and each pass keeps neighbors' order.
    for (bool above : {true, false}) {
      for (const auto& [system, entry] : node->neighbors) {
        if ((static_cast<uint16_t>(entry.level) > own) != above) continue;
        AdjacencyLink link{};
        link.system = static_cast<uint64_t>(system);
        link.cost = entry.cost ? static_cast<uint32_t>(*entry.cost) : 1;
        link.level = entry.level;
        if (entry.bandwidth) {
          link.flags |= AdjacencyLink::HAS_BANDWIDTH;
          link.bandwidth = *entry.bandwidth;
        }
        // Each link's ids are the slice [links_begin, links_end) of tie.link_ids, which is empty
        // when the link has none.
        link.links_begin = static_cast<uint32_t>(tie.link_ids.size());
        if (entry.link_ids) {
          link.flags |= AdjacencyLink::HAS_LINK_IDS;
          for (const auto& pair : *entry.link_ids) tie.link_ids.push_back(static_cast<uint32_t>(pair.local_id));
        }
        link.links_end = static_cast<uint32_t>(tie.link_ids.size());
        tie.links.push_back(link);
      }
      if (above) tie.up_end = static_cast<uint32_t>(tie.links.size());
    }
    return true;
  });
  // Handles are taken after the entry's lock is released.
  for (auto& link : tie.links) {
    link.target = ensure(link.system);
    // Each link holds one reference on its target until drop_references() gives it back.
    ++nodes_[link.target].referenced;
  }
  return tie;
}

void AdjacencyTable::set_tie(const ties::TIEWeakAsyncRef& ref) {
  const ties::TIEID id = ref.key().id();
  const std::size_t col = column(id.dir());
  AdjacencyTIE fresh = read(ref);
  const NodeHandle h = ensure(id.originator());
  mark_keyed(h, col);
  const uint64_t system = id.originator();
  // The new TIE's own links are checked against the current neighbour TIEs before the TIE enters
  // the list.
  for (auto& link : fresh.links) recompute(fresh, link, system);

  // Targets of both the new links and the replaced links may gain or lose their confirmation back
  // to h.
  std::vector<NodeHandle> affected;
  affected.reserve(fresh.links.size());
  for (const auto& link : fresh.links) affected.push_back(link.target);

  auto& list = nodes_[h].ties[col];
  auto at = std::lower_bound(list.begin(), list.end(), id, [](const AdjacencyTIE& t, const ties::TIEID& i) {
    return t.id < i;
  });
  std::optional<AdjacencyTIE> old;
  if (at != list.end() && at->id == id) {
    old.emplace(std::move(*at));
    *at = std::move(fresh);
  } else {
    list.insert(at, std::move(fresh));
  }
  if (old) {
    for (const auto& link : old->links) affected.push_back(link.target);
  }
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  // Recomputing runs before the old references are dropped, since drop_references() may release an
  // affected handle.
  recompute_towards(h, col, affected);
  if (old) drop_references(*old);
}

void AdjacencyTable::remove_originator(uint64_t system) {
  const NodeHandle h = handle(system);
  if (h == NONE) return;
  for (std::size_t col = 0; col < 2; ++col) {
    // Moving the list out and clearing it leaves h's lists empty while neighbours recompute, so
    // their links back to h lose confirmation.
    auto removed = std::move(nodes_[h].ties[col]);
    nodes_[h].ties[col].clear();
    std::vector<NodeHandle> affected;
    for (const auto& t : removed) {
      for (const auto& link : t.links) affected.push_back(link.target);
    }
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    recompute_towards(h, col, affected);
    for (const auto& t : removed) drop_references(t);
  }
  // release() returns early for a known node, so unmarking must come first.
  unmark_keyed(h);
  release(h);
}

void AdjacencyTable::rebuild(const TIEIndex& index) {
  *this = AdjacencyTable();
  for (std::size_t col = 0; col < 2; ++col) {
    const CompassDirection dir = COLUMNS[col];
    for (const auto& [originator, tie_map] : index.index(ties::NODETIE, dir)) {
      mark_keyed(ensure(originator), col);
      for (const auto& [id, ref] : tie_map) {
        // Each entry must be a node TIE of this originator and direction, and its reference must
        // carry the same id; any other entry goes to runtime::fatal.
        if (id.tietype() != InternalTIETypeType(ties::NODETIE) || id.originator() != originator || id.dir() != dir ||
            ref.key().id() != id) {
          runtime::fatal(fmt::format(
              "assertion failed: `(left == right)`\n  left: `{}`,\n right: `node TIE of {} in direction {}`",
              ref.key().id(), originator, dir));
        }
        // Links to originators not yet added are confirmed later, when those TIEs arrive and
        // recompute_towards reaches back.
        set_tie(ref);
      }
    }
  }
}

}  // namespace rift_foundation::dag_closure
