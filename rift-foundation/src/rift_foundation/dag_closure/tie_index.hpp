// The graph closure's view of a link-state database: weak references to the
// LSDB's TIE entries by TIE type, direction and originator, the backlink test
// and the one way every closure step reads an entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rift_foundation/dag_closure/adjacency.hpp"
#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_foundation::dag_closure {

using ties::CompassDirection;
using ties::InternalTIETypeType;
namespace encoding = models::encoding;

inline constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code";

// The TIEs of one originator in one slot, in ascending TIE number order.
using OriginatorTIEs = FlatMap<ties::TIEID, ties::TIEWeakAsyncRef>;
using TIEIndexSlot = std::unordered_map<uint64_t, OriginatorTIEs, OriginatorHash>;

// What an insertion did: `is_new` when no reference with that identifier was
// held, `stored` when the given reference is now the held one.
struct InsertOutcome {
  bool is_new;
  bool stored;
  friend bool operator==(const InsertOutcome&, const InsertOutcome&) = default;
};

// Seven TIE types by four directions of slots, and beside them the adjacency
// table of the node TIEs. Owned and changed by one thread; read by that
// thread's workers. Holds weak references only.
//
// The table follows what goes through insert() and remove_originator(). An
// entry whose content the LSDB changed in place is followed once its
// reference is inserted again (the change notice). A node slot changed
// through the non-const index() leaves the table stale: the next insert or
// removal rebuilds it, and until then every reader builds its own.
class TIEIndex {
 public:
  static constexpr std::size_t TYPES = 7;
  static constexpr std::size_t DIRECTIONS = 4;

  // A type of 7 or more or a direction of 4 or more is fatal.
  TIEIndexSlot& index(InternalTIETypeType tietype, CompassDirection dir);
  const TIEIndexSlot& index(InternalTIETypeType tietype, CompassDirection dir) const;

  // A reference replaces the held one of the same identifier when its
  // sequence number is higher, when the held one no longer resolves, or when
  // it has the same sequence number but names another entry (a TIE the LSDB
  // stored again); otherwise the held one stays. A node TIE whose held
  // reference names the given entry is read again whatever the outcome.
  InsertOutcome insert(ties::TIEWeakAsyncRef tie);
  // Drops every reference of the originator in the real TIE types.
  void remove_originator(uint64_t originator);

  // The adjacency table of the node slots; a stale one is replaced by a
  // table built into `scratch`.
  const AdjacencyTable& adjacency(std::optional<AdjacencyTable>& scratch) const;
  // Every originator that is a key of a slot of the real TIE types.
  std::unordered_set<uint64_t> originators() const;

  // True when one of the neighbour's node TIEs of the reverse direction lists
  // the near end and reports a level other than the near end's.
  static bool has_backlink(const TIEIndex& index, uint64_t near_end, uint16_t near_level, uint64_t neighbor,
                           CompassDirection dir);

 private:
  const TIEIndexSlot& slot(InternalTIETypeType tietype, CompassDirection dir) const;
  void sync_adjacency(const ties::TIEWeakAsyncRef& tie);

  std::array<std::array<TIEIndexSlot, DIRECTIONS>, TYPES> slots_{};
  AdjacencyTable adjacency_;
  bool adjacency_stale_ = false;
};

// Runs `step` on the entry's decoded element under the entry's lock and
// returns its result, or nothing when the entry no longer exists. The step
// copies out what it keeps: nothing else is locked while it runs.
template <class F>
auto read_parsed_content(const ties::TIEWeakAsyncRef& tie, F&& step)
    -> std::optional<std::invoke_result_t<F&, const encoding::TIEElement&>> {
  auto entry = tie.weakref.lock();
  if (!entry) return std::nullopt;
  return entry->with([&](const ties::TIEEntry& e) {
    const auto& element = e.parsed_element();
    if (!element) runtime::fatal(UNREACHABLE);
    return step(*element);
  });
}

}  // namespace rift_foundation::dag_closure
