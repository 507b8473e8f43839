/*
 * Keeps weak references to TIE entries in a grid of slots by TIE type and direction, each slot
 * keyed by originator, and keeps an adjacency table of the node TIEs in step with them. insert and
 * remove_originator change the slots, then update the table incrementally, or rebuild it whole
 * when the non-const index() has marked it stale. Const readers that meet a stale table build a
 * private one instead. has_backlink reads a neighbour's node TIEs through read_parsed_content.
 */
#include "rift_foundation/dag_closure/tie_index.hpp"

#include <fmt/format.h>

#include <random>

namespace rift_foundation::dag_closure {

namespace {

uint64_t process_hash_key() {
  // Drawn once per process on first use, so originator hashes stay fixed within a run but differ
  // from one run to the next.
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

[[noreturn]] void out_of_bounds(std::size_t len, std::size_t index) {
  runtime::fatal(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

bool same_entry(const ties::WeakTIEEntry& a, const ties::WeakTIEEntry& b) {
  // Owner-based comparison: true when both weak references share a control block, even an expired
  // one, and for two empty references.
  return !a.owner_before(b) && !b.owner_before(a);
}

// The three directions whose slots are filled; the remaining direction index is neither cleared
// nor scanned.
constexpr std::array<CompassDirection, 3> FILLED_DIRECTIONS = {CompassDirection::South, CompassDirection::EastWest,
                                                               CompassDirection::North};

}  // namespace

std::size_t OriginatorHash::operator()(uint64_t originator) const noexcept {
  // splitmix64 finaliser over the keyed value
  uint64_t z = originator ^ process_hash_key();
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

const TIEIndexSlot& TIEIndex::slot(InternalTIETypeType tietype, CompassDirection dir) const {
  std::size_t t = tietype.index();
  std::size_t d = ties::index(dir);
  // Both checks run before the array access, so a bad type or direction stops the program instead
  // of reading out of range.
  if (t >= TYPES) out_of_bounds(TYPES, t);
  if (d >= DIRECTIONS) out_of_bounds(DIRECTIONS, d);
  return slots_[t][d];
}

TIEIndexSlot& TIEIndex::index(InternalTIETypeType tietype, CompassDirection dir) {
  auto& s = const_cast<TIEIndexSlot&>(slot(tietype, dir));
  // The caller can change a node slot through this reference without the table seeing it, so the
  // table is marked stale.
  if (tietype == InternalTIETypeType(ties::NODETIE)) adjacency_stale_ = true;
  return s;
}

const TIEIndexSlot& TIEIndex::index(InternalTIETypeType tietype, CompassDirection dir) const {
  return slot(tietype, dir);
}

void TIEIndex::sync_adjacency(const ties::TIEWeakAsyncRef& tie) {
  // A stale table is rebuilt from the slots, which already hold this TIE; otherwise only this TIE
  // is applied.
  if (adjacency_stale_) {
    adjacency_.rebuild(*this);
    adjacency_stale_ = false;
  } else {
    adjacency_.set_tie(tie);
  }
}

InsertOutcome TIEIndex::insert(ties::TIEWeakAsyncRef tie) {
  const ties::TIEID id = tie.key().id();
  const bool node = id.tietype() == InternalTIETypeType(ties::NODETIE);
  // operator[] creates an empty map for an originator seen for the first time.
  auto& tie_map = const_cast<TIEIndexSlot&>(slot(id.tietype(), id.dir()))[id.originator()];
  auto it = tie_map.find(id);
  if (it == tie_map.end()) {
    auto& held = tie_map.try_emplace(id, std::move(tie)).first->second;
    if (node) sync_adjacency(held);
    return {true, true};
  }
  auto& held = it->second;
  const auto& held_key = held.key().key();
  const auto& given_key = tie.key().key();
  // A held key lower than the given one always replaces it. With equal keys, a given reference
  // that still resolves replaces only when it names another entry or the held one has expired.
  bool replace = held_key < given_key;
  if (!replace && !tie.weakref.expired()) {
    replace = held.weakref.expired() || (held_key == given_key && !same_entry(held.weakref, tie.weakref));
  }
  if (!replace) {
    // The same entry again: its content may have changed in place.
    if (node && same_entry(held.weakref, tie.weakref)) sync_adjacency(held);
    return {false, false};
  }
  held = std::move(tie);
  if (node) sync_adjacency(held);
  return {false, true};
}

void TIEIndex::remove_originator(uint64_t originator) {
  // Every TIE type is cleared in the three filled directions before the table is updated.
  for (CompassDirection dir : FILLED_DIRECTIONS) {
    auto types = ties::TIETypeTypeIterator::start();
    while (auto t = types.next()) const_cast<TIEIndexSlot&>(slot(*t, dir)).erase(originator);
  }
  if (adjacency_stale_) {
    adjacency_.rebuild(*this);
    adjacency_stale_ = false;
  } else {
    adjacency_.remove_originator(originator);
  }
}

const AdjacencyTable& TIEIndex::adjacency(std::optional<AdjacencyTable>& scratch) const {
  // When the table is stale, the returned reference points into `scratch`, so the caller must keep
  // `scratch` alive while using it.
  if (!adjacency_stale_) return adjacency_;
  scratch.emplace().rebuild(*this);
  return *scratch;
}

std::unordered_set<uint64_t> TIEIndex::originators() const {
  std::unordered_set<uint64_t> out;
  auto types = ties::TIETypeTypeIterator::start();
  while (auto t = types.next()) {
    for (CompassDirection dir : FILLED_DIRECTIONS) {
      for (const auto& [originator, _] : index(*t, dir)) out.insert(originator);
    }
  }
  return out;
}

bool TIEIndex::has_backlink(const TIEIndex& index, uint64_t near_end, uint16_t near_level, uint64_t neighbor,
                            CompassDirection dir) {
  const CompassDirection reverse = ties::reverse(dir);
  const auto& slot = index.index(ties::NODETIE, reverse);
  auto found = slot.find(neighbor);
  if (found == slot.end()) return false;
  const auto near_key = static_cast<int64_t>(near_end);
  for (const auto& [id, tie] : found->second) {
    // Every key in the slot must name a node TIE of this neighbour in the reverse direction;
    // anything else is fatal.
    if (id.tietype() != InternalTIETypeType(ties::NODETIE) || id.originator() != neighbor || id.dir() != reverse) {
      runtime::fatal(
          fmt::format("assertion failed: `(left == right)`\n  left: `{}`,\n right: `node TIE of {} in direction {}`",
                      id, neighbor, reverse));
    }
    auto confirms = read_parsed_content(tie, [&](const encoding::TIEElement& element) {
      const auto* node = element.as_node();
      // An expired entry yields nothing, which counts as no confirmation; the near end is looked
      // up as a signed key.
      return node && static_cast<uint16_t>(node->level) != near_level && node->neighbors.contains(near_key);
    });
    if (confirms.value_or(false)) return true;
  }
  return false;
}

}  // namespace rift_foundation::dag_closure
