/*
 * Exercises TIEIndex on entries built through TIEStore from the fabric test support. It covers
 * which of two references to the same TIE an insert keeps, judged by sequence number and by
 * whether each reference's entry is still alive, and the order of TIEs under one originator. It
 * also covers the originator set and its removal, the fatal bounds of the type and direction
 * slots, the backlink check between neighbours, and reading a dropped entry. Each test makes its
 * own store and index; dropping an entry from its store makes the index's weak reference to it
 * expire.
 */
#include "rift_foundation/dag_closure/tie_index.hpp"

#include <gtest/gtest.h>

#include "support/fabric_builder.hpp"

namespace {

using namespace rift_test::fabric;
using rift_foundation::dag_closure::InsertOutcome;
using rift_foundation::dag_closure::read_parsed_content;

ties::TIEID node_tie(CompassDirection dir, uint64_t originator, uint32_t tienr = 0) {
  return ties::TIEID(dir, originator, ties::NODETIE, tienr);
}

// A node element at `level` whose neighbour map holds each given (system id, level) pair; a
// repeated id keeps its last level, since insert_or_assign overwrites.
enc::TIEElement node_element(int16_t level, std::vector<std::pair<int64_t, int16_t>> neighbors = {}) {
  enc::NodeTIEElement e;
  e.level = level;
  for (auto [id, l] : neighbors) {
    enc::NodeNeighborsTIEElement n;
    n.level = l;
    e.neighbors.insert_or_assign(id, n);
  }
  return enc::TIEElement::node(std::move(e));
}

// Walks from the slot for the id's type and direction to the originator's map (at() throws when
// the originator is absent) and then to the id; find()'s result is dereferenced, so the id must
// have been inserted first.
uint32_t held_seqnr(const TIEIndex& index, const ties::TIEID& id) {
  return index.index(id.tietype(), id.dir()).at(id.originator()).find(id)->second.key().seq_nr();
}

bool held_resolves(const TIEIndex& index, const ties::TIEID& id) {
  return !index.index(id.tietype(), id.dir()).at(id.originator()).find(id)->second.weakref.expired();
}

TEST(TIEIndex, InsertKeepsHeldUnlessNewer) {
  TIEStore store;
  const auto id = node_tie(CompassDirection::South, 7);
  TIEIndex index;
  // The first insert of an id sets both flags of the outcome; each replacement below sets only the
  // second, and a refused insert neither.
  EXPECT_EQ(index.insert(store.put(id, node_element(1), 5)), (InsertOutcome{true, true}));

  // Same entry, same sequence number, longer lifetime: the held one stays.
  auto refreshed = store.ref(id);
  refreshed.tiekey = ties::TIEKeyWithLifetime(refreshed.key().key(), 10000);
  EXPECT_EQ(index.insert(refreshed), (InsertOutcome{false, false}));
  EXPECT_EQ(index.index(ties::NODETIE, CompassDirection::South).at(7).find(id)->second.key().lifetime(),
            ties::DEFAULT_TIE_LIFETIME_SECS);

  TIEStore other;
  // A separate store gives a live entry with sequence number 4; being older than the held 5, it is
  // refused.
  auto older = other.put(id, node_element(1), 4);
  EXPECT_EQ(index.insert(older), (InsertOutcome{false, false}));
  EXPECT_EQ(held_seqnr(index, id), 5u);

  auto newer = store.put(id, node_element(1), 6);
  EXPECT_EQ(index.insert(newer), (InsertOutcome{false, true}));
  EXPECT_EQ(held_seqnr(index, id), 6u);
  EXPECT_TRUE(held_resolves(index, id));
}

// A TIE stored again under the same sequence number in a new entry, or a
// held reference whose entry is gone, must not hide the live entry.
TEST(TIEIndex, InsertReplacesDeadOrForeignHeldReference) {
  const auto id = node_tie(CompassDirection::North, 9);
  {
    TIEStore store;
    TIEIndex index;
    index.insert(store.put(id, node_element(1), 3));
    auto again = store.put(id, node_element(2), 3);  // the old entry is dropped
    EXPECT_FALSE(held_resolves(index, id));
    EXPECT_EQ(index.insert(again), (InsertOutcome{false, true}));
    EXPECT_TRUE(held_resolves(index, id));
  }
  {
    // Held entry still alive elsewhere, new entry with the same sequence number.
    TIEStore first;
    TIEStore second;
    TIEIndex index;
    index.insert(first.put(id, node_element(1), 3));
    auto other = second.put(id, node_element(2), 3);
    // Both entries are alive and carry sequence number 3, yet the given one replaces the held one;
    // the level read back, 2, shows whose content the index now reaches.
    EXPECT_EQ(index.insert(other), (InsertOutcome{false, true}));
    auto level = read_parsed_content(index.index(ties::NODETIE, CompassDirection::North).at(9).find(id)->second,
                                     [](const enc::TIEElement& e) { return e.as_node()->level; });
    EXPECT_EQ(level, 2);
  }
  {
    // A dead held reference gives way to a live one, even an older one; a
    // dead given reference never replaces a live one of the same version.
    TIEStore store;
    TIEIndex index;
    index.insert(store.put(id, node_element(1), 8));
    store.drop(id);
    TIEStore relearnt;
    // The held entry with sequence number 8 is gone, so the live 2 from another store wins
    // although it is older.
    EXPECT_EQ(index.insert(relearnt.put(id, node_element(1), 2)), (InsertOutcome{false, true}));
    EXPECT_EQ(held_seqnr(index, id), 2u);
    TIEStore gone;
    auto dead = gone.put(id, node_element(1), 2);
    gone.drop(id);
    // The given reference's entry is already gone; at the same version 2 as the live held one it
    // is refused, and the held one still resolves.
    EXPECT_EQ(index.insert(dead), (InsertOutcome{false, false}));
    EXPECT_TRUE(held_resolves(index, id));
  }
}

TEST(TIEIndex, TIEsOfOneOriginatorInNumberOrder) {
  TIEStore store;
  TIEIndex index;
  // Inserted as numbers 7, 2, 5 but iterated as 2, 5, 7: the per-originator map keeps ids sorted,
  // and tienr decides here because direction, originator and type agree.
  index.insert(store.put(node_tie(CompassDirection::South, 3, 7), node_element(1)));
  index.insert(store.put(node_tie(CompassDirection::South, 3, 2), node_element(1)));
  index.insert(store.put(node_tie(CompassDirection::South, 3, 5), node_element(1)));
  std::vector<uint32_t> numbers;
  for (const auto& [id, _] : index.index(ties::NODETIE, CompassDirection::South).at(3)) numbers.push_back(id.tienr());
  EXPECT_EQ(numbers, (std::vector<uint32_t>{2, 5, 7}));
}

TEST(TIEIndex, OriginatorsAndRemoval) {
  TIEIndex index;
  EXPECT_TRUE(index.originators().empty());
  TIEStore store;
  index.insert(store.put(node_tie(CompassDirection::South, 1), node_element(0)));
  index.insert(store.put(node_tie(CompassDirection::North, 2), node_element(0)));
  enc::PrefixTIEElement prefixes;
  index.insert(store.put(ties::TIEID(CompassDirection::North, 1, PREFIXTIE, 1), enc::TIEElement::prefixes(prefixes)));
  EXPECT_EQ(index.originators(), (std::unordered_set<uint64_t>{1, 2}));

  index.remove_originator(42);
  EXPECT_EQ(index.originators(), (std::unordered_set<uint64_t>{1, 2}));
  // Removing originator 1 clears it from every slot, which leaves the North prefix slot empty.
  index.remove_originator(1);
  EXPECT_EQ(index.originators(), (std::unordered_set<uint64_t>{2}));
  EXPECT_TRUE(index.index(PREFIXTIE, CompassDirection::North).empty());
}

TEST(TIEIndexDeathTest, SlotOutOfRangeIsFatal) {
  TIEIndex index;
  // There are 7 type slots and 4 direction slots; TIETYPEMAXVALUE and MAX_ index one past the end
  // and end the process with the messages shown.
  EXPECT_DEATH(index.index(enc::TIETypeType::TIETYPEMAXVALUE, CompassDirection::South),
               "index out of bounds: the len is 7 but the index is 7");
  EXPECT_DEATH(index.index(ties::NODETIE, CompassDirection::MAX_),
               "index out of bounds: the len is 4 but the index is 4");
}

// Near end 1 at level 2 looks for neighbour 5's confirmation.
TEST(TIEIndex, Backlink) {
  struct Case {
    const char* name;
    std::vector<std::pair<ties::TIEID, enc::TIEElement>> neighbor_ties;
    bool drop_all;
    bool expected;
  };
  const auto north5 = [](uint32_t nr) { return node_tie(CompassDirection::North, 5, nr); };
  // Each case stores neighbour 5's TIEs and asks whether near end 1 at level 2 is confirmed
  // looking South. A confirmation needs a live North node TIE of 5, at a level other than 2, that
  // lists 1 among its neighbours; any of 5's TIE numbers may supply it.
  std::vector<Case> cases = {
      {"confirms", {{north5(0), node_element(1, {{1, 2}})}}, false, true},
      {"no reverse TIE", {{node_tie(CompassDirection::South, 5), node_element(1, {{1, 2}})}}, false, false},
      {"same level as near end", {{north5(0), node_element(2, {{1, 2}})}}, false, false},
      {"does not list near end", {{north5(0), node_element(1, {{3, 2}})}}, false, false},
      {"entry dropped", {{north5(0), node_element(1, {{1, 2}})}}, true, false},
      {"second TIE confirms",
       {{north5(0), node_element(1, {{3, 2}})}, {north5(1), node_element(1, {{1, 2}})}},
       false,
       true},
  };
  for (auto& c : cases) {
    TIEStore store;
    TIEIndex index;
    for (auto& [id, element] : c.neighbor_ties) index.insert(store.put(id, element));
    if (c.drop_all) {
      for (auto& [id, _] : c.neighbor_ties) store.drop(id);
    }
    EXPECT_EQ(TIEIndex::has_backlink(index, 1, 2, 5, CompassDirection::South), c.expected) << c.name;
  }
  TIEStore store;
  TIEIndex index;
  index.insert(store.put(north5(0), node_element(1, {{1, 2}})));
  // Direction EastWest yields false even though a confirming North TIE of 5 is present.
  EXPECT_FALSE(TIEIndex::has_backlink(index, 1, 2, 5, CompassDirection::EastWest));
}

TEST(TIEIndex, ReadOfDroppedEntryYieldsNothing) {
  TIEStore store;
  auto ref = store.put(node_tie(CompassDirection::South, 1), node_element(3));
  EXPECT_EQ(read_parsed_content(ref, [](const enc::TIEElement& e) { return e.as_node()->level; }), 3);
  store.drop(node_tie(CompassDirection::South, 1));
  // The reference outlives its entry; reading through it after the drop yields an empty result
  // instead of the old level 3.
  EXPECT_FALSE(read_parsed_content(ref, [](const enc::TIEElement& e) { return e.as_node()->level; }));
}

}  // namespace
