/*
 * Checks the value types of TIE handling. It covers identifier order, hashing and wire conversion
 * with its refusals, and the version judgement between keys with lifetimes, which age from their
 * own stamps. It also covers entries and the element each TIE type accepts, filters kept sorted,
 * the node TIE cache that resolves levels from node TIEs, and IPv4 and IPv6 prefix normalisation.
 * Keys are stamped and queried at offsets from the fixed instant T0, so each result follows from
 * the offsets written in the test itself.
 */
#include "rift_foundation/ties.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <limits>

namespace rift_foundation::ties {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace ties_test {

namespace {

using encoding::TieDirectionType;
using encoding::TIEElement;
using encoding::TIETypeType;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto South = CompassDirection::South;
constexpr auto North = CompassDirection::North;

// A fixed origin for the injected clock.
const Instant T0 = Instant{} + std::chrono::hours(1);

// The tie number defaults to 0, the value default_node_tie_nr() is checked to return at the end of
// the file.
TIEID node_id(CompassDirection d, uint64_t originator, uint32_t nr = 0) {
  return TIEID(d, originator, TIETypeType::NODETIETYPE, nr);
}

// Keys from this helper share one identifier (South, originator 1, number 0), so comparisons
// between them turn only on sequence number, lifetime and stamp.
TIEKeyWithLifetime key_at(uint32_t seqnr, uint32_t lifetime, Instant stamped, TIETypeType type = NODETIE) {
  return TIEKeyWithLifetime(TIEKey{TIEID(South, 1, type, 0), seqnr}, lifetime, stamped);
}

TEST(TIEIDTest, OrderIsDirectionThenOriginatorTypeAndNumber) {
  struct Case {
    const char* what;
    TIEID lower;
    TIEID higher;
  };
  const Case cases[] = {
      {"every South before every North", node_id(South, 9), node_id(North, 1)},
      {"originators unsigned", node_id(South, 1), node_id(South, uint64_t{1} << 63)},
      {"type after originator", TIEID(South, 1, TIETypeType::KEYVALUETIETYPE, 0),
       TIEID(South, 2, TIETypeType::NODETIETYPE, 0)},
      {"type before number", TIEID(South, 1, TIETypeType::NODETIETYPE, 9),
       TIEID(South, 1, TIETypeType::PREFIXTIETYPE, 0)},
      {"numbers unsigned", node_id(South, 1, 1), node_id(South, 1, 0x80000000u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(c.lower, c.higher);
    EXPECT_GT(c.higher, c.lower);
    // Distinct ids in these cases must also hash differently.
    EXPECT_NE(std::hash<TIEID>{}(c.lower), std::hash<TIEID>{}(c.higher));
  }
  EXPECT_EQ(node_id(North, 5, 3), node_id(North, 5, 3));
}

TEST(TIEIDTest, WireConversionKeepsTheBitsAndMapsDirections) {
  // The wire fields are signed: originator -1 reads back as the largest uint64 and number -2 as
  // 0xFFFFFFFE, and to_thrift restores the same signed values, so the conversion keeps bits rather
  // than values.
  encoding::TIEID wire{TieDirectionType::NORTH, -1, TIETypeType::PREFIXTIETYPE, -2};
  auto id = TIEID::from_thrift(wire);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->dir(), North);
  EXPECT_EQ(id->originator(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(id->tienr(), 0xFFFFFFFEu);
  EXPECT_EQ(id->tietype(), InternalTIETypeType(TIETypeType::PREFIXTIETYPE));
  EXPECT_EQ(id->to_thrift(), wire);

  EXPECT_EQ(to_tie_direction(South), TieDirectionType::SOUTH);
  EXPECT_EQ(to_tie_direction(North), TieDirectionType::NORTH);
  // North's underlying value is 3, matching index(North) further down.
  EXPECT_EQ(static_cast<int>(North), 3);
}

TEST(TIEIDTest, WireIdentifiersTheNodeCannotHandleAreRefused) {
  struct Case {
    TieDirectionType dir;
    TIETypeType type;
    TIEIDRejection expected;
    const char* text;
  };
  using K = TIEIDRejection::Kind;
  // Each rejection carries its kind and the raw wire value (0 for ILLEGAL, 3 for
  // DIRECTIONMAXVALUE, 1 and 7 for the type bounds); converting a header refuses with the same
  // rejection as converting the bare id.
  const Case cases[] = {
      {TieDirectionType::ILLEGAL, TIETypeType::NODETIETYPE, {K::UnsupportedDirection, 0},
       "unsupported TIE direction ILLEGAL"},
      {TieDirectionType::DIRECTIONMAXVALUE, TIETypeType::NODETIETYPE, {K::UnsupportedDirection, 3},
       "unsupported TIE direction DIRECTIONMAXVALUE"},
      {TieDirectionType::SOUTH, TIETypeType::ILLEGAL, {K::UnsupportedTIEType, 0}, "unsupported TIE type ILLEGAL"},
      {TieDirectionType::SOUTH, TIETypeType::TIETYPEMINVALUE, {K::UnsupportedTIEType, 1},
       "unsupported TIE type TIETYPEMINVALUE"},
      {TieDirectionType::NORTH, TIETypeType::TIETYPEMAXVALUE, {K::UnsupportedTIEType, 7},
       "unsupported TIE type TIETYPEMAXVALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    encoding::TIEID wire{c.dir, 1, c.type, 0};
    auto id = TIEID::from_thrift(wire);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), c.expected);
    EXPECT_EQ(id.error().to_string(), c.text);
    auto key = TIEKeyWithLifetime::from_thrift(encoding::TIEHeader{wire, 1, 600});
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), c.expected);
  }
}

TEST(TIEIDDeathTest, InternalIdentifiersHoldOnlySouthOrNorth) {
  // Building an internal id with EastWest ends the process through an assertion; mapping EastWest
  // to the wire or reversing MAX_ ends it as unreachable code.
  EXPECT_DEATH(TIEID(CompassDirection::EastWest, 1, NODETIE, 0),
               "assertion failed: direction == CompassDirection::South \\|\\| direction == CompassDirection::North");
  EXPECT_DEATH(to_tie_direction(CompassDirection::EastWest), "entered unreachable code");
  EXPECT_DEATH(reverse(CompassDirection::MAX_), "entered unreachable code");
}

TEST(CompassDirectionTest, ReverseAndNames) {
  EXPECT_EQ(reverse(South), North);
  EXPECT_EQ(reverse(North), South);
  // EastWest is its own reverse; among these directions only South and North swap.
  EXPECT_EQ(reverse(CompassDirection::EastWest), CompassDirection::EastWest);
  EXPECT_EQ(to_string(South), "South");
  EXPECT_EQ(to_string(CompassDirection::MAX_), "MAX_");
  // A value outside the enumeration prints as MIN_, not as a number.
  EXPECT_EQ(to_string(static_cast<CompassDirection>(9)), "MIN_");
  EXPECT_EQ(index(North), 3u);
}

TEST(TIETypeTypeIteratorTest, YieldsTheFiveRealTypesThenNone) {
  auto it = TIETypeTypeIterator::start();
  std::vector<int> seen;
  while (auto t = it.next()) seen.push_back(static_cast<int>(*t));
  // The iterator yields the type values 2 through 6 and then none; calling next() again after none
  // ends the process instead of returning none again.
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_DEATH(it.next(), "cannot convert enum constant 8 to TIETypeType");
}

// The lifetime tolerance makes "same" intransitive, so keys with lifetimes
// offer no operators a sorted container or a sort could pick up.
static_assert(!std::equality_comparable<TIEKeyWithLifetime>);
static_assert(!std::three_way_comparable<TIEKeyWithLifetime>);
static_assert(!std::totally_ordered<TIEKeyWithLifetime>);
// Keys without a lifetime compare exactly, so TIEID and TIEKey stay totally ordered.
static_assert(std::totally_ordered<TIEID> && std::totally_ordered<TIEKey>);

TEST(TIEKeyWithLifetimeTest, NewerOlderSameJudgement) {
  struct Case {
    const char* what;
    uint32_t seq_a, life_a;
    uint32_t seq_b, life_b;
    TIEVersionOrder expected;
  };
  // With equal sequence numbers, lifetimes one second apart count as Same: 600 matches 599 and 599
  // matches 598, but 600 is Newer than 598. An expired 0 and a 1 are likewise Same.
  const Case cases[] = {
      {"higher sequence number wins whatever the lifetimes", 8, 1, 7, 600, TIEVersionOrder::Newer},
      {"lower sequence number loses", 7, 600, 8, 1, TIEVersionOrder::Older},
      {"600 vs 599 are the same", 5, 600, 5, 599, TIEVersionOrder::Same},
      {"600 vs 598 is newer", 5, 600, 5, 598, TIEVersionOrder::Newer},
      {"599 vs 598 are the same", 5, 599, 5, 598, TIEVersionOrder::Same},
      {"598 vs 600 is older", 5, 598, 5, 600, TIEVersionOrder::Older},
      {"expired vs 1 are the same", 5, 0, 5, 1, TIEVersionOrder::Same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = key_at(c.seq_a, c.life_a, T0);
    auto b = key_at(c.seq_b, c.life_b, T0);
    EXPECT_EQ(a.compare(b, T0), c.expected);
  }
  // Each key ages from its own stamp: 600 stamped 2 s earlier equals 598 now.
  EXPECT_EQ(key_at(5, 600, T0).compare(key_at(5, 598, T0 + seconds(2)), T0 + seconds(2)), TIEVersionOrder::Same);
  // Now b is 600 stamped 2 s later and still has 600 left, against a's 598, so a is Older.
  EXPECT_EQ(key_at(5, 600, T0).compare(key_at(5, 600, T0 + seconds(2)), T0 + seconds(2)), TIEVersionOrder::Older);
  // Different identifiers order by identifier, sequence numbers aside.
  TIEKeyWithLifetime north(TIEKey{node_id(North, 1), 1}, 600, T0);
  // Sequence number 9 against 1 would be Newer, but South precedes North, so the South key is
  // Older.
  EXPECT_EQ(key_at(9, 600, T0).compare(north, T0), TIEVersionOrder::Older);
}

TEST(TIEKeyWithLifetimeTest, RemainingLifetimeCountsWholeSecondsAndStopsAtZero) {
  auto k = key_at(1, 5, T0);
  EXPECT_EQ(k.remaining_lifetime(T0), 5u);
  // 1.999 s have passed and only the whole second counts, so 5 - 1 = 4.
  EXPECT_EQ(k.remaining_lifetime(T0 + milliseconds(1999)), 4u);
  EXPECT_EQ(k.remaining_lifetime(T0 + seconds(5)), 0u);
  // Past the end the count stays at 0 rather than wrapping, and the header built at that reading
  // carries 0 as well.
  EXPECT_EQ(k.remaining_lifetime(T0 + seconds(7)), 0u);
  EXPECT_EQ(k.to_thrift(T0 + seconds(7)).lifetime, 0);
  // A clock reading before the stamp does not add lifetime.
  EXPECT_EQ(k.remaining_lifetime(T0 - seconds(3)), 5u);
}

TEST(TIEKeyWithLifetimeTest, CopiesKeepAgeingLikeTheOriginal) {
  auto original = key_at(1, 600, T0);
  auto copy = original;  // taken 2.9 s after the stamp
  // The copy keeps the original stamp: 2.9 s elapsed counts as 2, leaving 598, and at 3 s, 597.
  EXPECT_EQ(copy.remaining_lifetime(T0 + milliseconds(2900)), 598u);
  EXPECT_EQ(copy.remaining_lifetime(T0 + seconds(3)), 597u);

  // Copying again and again, each copy 0.9 s after the previous one, never
  // stops the ageing: after 100 copies 90 s have passed.
  auto chain = original;
  for (int i = 0; i < 100; ++i) chain = TIEKeyWithLifetime(chain);
  // 600 - 90 = 510: the copies neither added age of their own nor lost any, so the chain still
  // compares Same to the original.
  EXPECT_EQ(chain.remaining_lifetime(T0 + milliseconds(90'000)), 510u);
  EXPECT_EQ(chain.compare(original, T0 + seconds(90)), TIEVersionOrder::Same);

  // A weak reference keeps the key's ageing too.
  TIEWeakAsyncRef ref{original, {}};
  // 600 - 10 = 590, counted from the original stamp.
  EXPECT_EQ(ref.key().remaining_lifetime(T0 + seconds(10)), 590u);
}

TEST(TIEKeyWithLifetimeTest, HeaderConversionsReadLifetimesUnsigned) {
  // Sequence number -5 and lifetime -1 on the wire read as 4294967291 and 4294967295 (2^32 - 5 and
  // 2^32 - 1).
  encoding::TIEHeader header{encoding::TIEID{TieDirectionType::SOUTH, 7, TIETypeType::PREFIXTIETYPE, 3}, -5, -1};
  auto key = TIEKeyWithLifetime::from_thrift(header, T0);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->seq_nr(), 4294967291u);
  EXPECT_EQ(key->lifetime(), 4294967295u);
  EXPECT_EQ(key->remaining_lifetime(T0), 4294967295u);

  // 2.5 s after the stamp the header carries 598, again in whole seconds.
  auto header_back = key_at(9, 600, T0).to_thrift(T0 + milliseconds(2500));
  EXPECT_EQ(header_back.lifetime, 598);
  EXPECT_EQ(header_back.seq_nr, 9);
  EXPECT_EQ(header_back.tieid.direction, TieDirectionType::SOUTH);
}

TEST(TIEKeyWithLifetimeTest, PrintableForms) {
  auto k = TIEKeyWithLifetime::make(South, 1, NODETIE, 0, 5, 600, T0);
  // The fields are direction, originator, type, number, sequence number and remaining lifetime,
  // then 2.031, the seconds elapsed since the stamp at the given reading.
  EXPECT_EQ(k.to_string(T0 + milliseconds(2031)), "Key+Life: South/1/InternalTIETypeType(NODETIETYPE)/0/5/598/2.031");
  EXPECT_EQ(k.key().to_string(),
            "TIEKey { id: TIEID { originator: 1, tienr: 0, tietype: InternalTIETypeType(NODETIETYPE), "
            "direction: South }, seqnr: 5 }");
  EXPECT_EQ(fmt::format("{}", CompassDirection::North), "North");
  EXPECT_EQ(fmt::format("{}", InternalTIETypeType(TIETypeType::PGPREFIXTIETYPE)),
            "InternalTIETypeType(PGPREFIXTIETYPE)");
  TIEWeakAsyncRef ref{k, {}};
  // At T0 the elapsed part reads 0.000, and an empty weak pointer prints as (Weak).
  EXPECT_EQ(ref.to_string(T0),
            "TIEWeakAsyncRef { tiekey: Key+Life: South/1/InternalTIETypeType(NODETIETYPE)/0/5/600/0.000, "
            "weakref: (Weak) }");
}

// ---- entries ---------------------------------------------------------------

TIEElement prefixes_with(int32_t address, int8_t len) {
  encoding::PrefixTIEElement p;
  // One IPv4 prefix of the given address and length, with attribute value 1.
  p.prefixes.insert_or_assign(encoding::IPPrefixType::v4(address, len), encoding::PrefixAttributes{1});
  return TIEElement::prefixes(std::move(p));
}

TEST(TIEEntryTest, BumpSequenceNumber) {
  struct Case {
    uint32_t from;
    std::optional<uint32_t> suggested;
    uint32_t expected;
  };
  // The new number is the larger of from + 1, wrapping at 2^32, and the suggestion. From 7: 8
  // without a suggestion, 8 when 5 is suggested, 20 when 20 is. From 4294967295 the wrap gives 0,
  // so a suggested 3 wins.
  const Case cases[] = {
      {7, std::nullopt, 8}, {7, 5, 8}, {7, 20, 20}, {7, 8, 8}, {4294967295u, std::nullopt, 0}, {4294967295u, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " suggested " << c.suggested.value_or(0));
    auto entry = TIEEntry::new_with_default_element(key_at(c.from, 600, T0), 0, std::nullopt);
    ASSERT_TRUE(entry.ok());
    entry->bump_seq_nr(c.suggested);
    EXPECT_EQ(entry->seq_nr(), c.expected);
    // Bumping leaves the lifetime and the stamp untouched.
    EXPECT_EQ(entry->key().lifetime(), 600u);
    EXPECT_EQ(entry->key().stamped(), T0);
  }
}

TEST(TIEEntryTest, ElementMustFitItsTIEType) {
  struct Case {
    const char* what;
    TIETypeType type;
    std::optional<TIEElement> element;
    bool fits;
  };
  // A missing element fits any type; plain prefixes fit the prefix type but not the PG or
  // transitive prefix types.
  const Case cases[] = {
      {"no element", TIETypeType::NODETIETYPE, std::nullopt, true},
      {"node in node TIE", TIETypeType::NODETIETYPE, TIEElement::node({}), true},
      {"prefixes in prefix TIE", TIETypeType::PREFIXTIETYPE, TIEElement::prefixes({}), true},
      {"key-values in key-value TIE", TIETypeType::KEYVALUETIETYPE, TIEElement::keyvalues({}), true},
      {"prefixes in node TIE", TIETypeType::NODETIETYPE, TIEElement::prefixes({}), false},
      {"node in key-value TIE", TIETypeType::KEYVALUETIETYPE, TIEElement::node({}), false},
      {"prefixes in PG prefix TIE", TIETypeType::PGPREFIXTIETYPE, TIEElement::prefixes({}), false},
      {"prefixes in transitive prefix TIE", TIETypeType::TRANSITIVEPREFIXTIETYPE, TIEElement::prefixes({}), false},
      {"transitive prefixes in prefix TIE", TIETypeType::PREFIXTIETYPE, TIEElement::transitive_prefixes({}), false},
      {"transitive prefixes in transitive prefix TIE", TIETypeType::TRANSITIVEPREFIXTIETYPE,
       TIEElement::transitive_prefixes({}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = key_at(1, 600, T0, c.type);
    // nullptr stands for no element here, which check_element_fits accepts.
    const TIEElement* e = c.element ? &*c.element : nullptr;
    auto check = check_element_fits(c.type, e);
    EXPECT_EQ(check.ok(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(check.error().kind(), ComponentError<>::ElementTypeMismatched);
    }

    // create and SuggestedNewTIE::create agree with check_element_fits in every case; create's
    // refusal displays as TIE type mismatch.
    auto entry = TIEEntry::create(key, c.element);
    EXPECT_EQ(entry.ok(), c.fits);
    if (!entry.ok()) {
      EXPECT_EQ(entry.error().display(), "TIE type mismatch");
    }
    if (c.element) {
      auto suggested = SuggestedNewTIE::create(key, *c.element);
      EXPECT_EQ(suggested.ok(), c.fits);
    }
  }
}

TEST(TIEEntryTest, DefaultElementPerTIEType) {
  struct Case {
    TIETypeType type;
    std::optional<TIEElement::Kind> kind;  // none: no default, refused
  };
  // ILLEGAL and the two bound values have no default element and are refused with
  // ElementTypeMismatched; the transitive and PG prefix types default to a prefixes element, like
  // the plain prefix type.
  const Case cases[] = {
      {TIETypeType::ILLEGAL, std::nullopt},
      {TIETypeType::TIETYPEMINVALUE, std::nullopt},
      {TIETypeType::NODETIETYPE, TIEElement::NODE},
      {TIETypeType::PREFIXTIETYPE, TIEElement::PREFIXES},
      {TIETypeType::TRANSITIVEPREFIXTIETYPE, TIEElement::PREFIXES},
      {TIETypeType::PGPREFIXTIETYPE, TIEElement::PREFIXES},
      {TIETypeType::KEYVALUETIETYPE, TIEElement::KEYVALUES},
      {TIETypeType::TIETYPEMAXVALUE, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(thrift::enum_name(c.type));
    auto entry = TIEEntry::new_with_default_element(key_at(3, 600, T0, c.type), 4, std::nullopt);
    ASSERT_EQ(entry.ok(), c.kind.has_value());
    if (!c.kind) {
      EXPECT_EQ(entry.error().kind(), ComponentError<>::ElementTypeMismatched);
      continue;
    }
    ASSERT_TRUE(entry->parsed_element().has_value());
    EXPECT_EQ(entry->parsed_element()->kind(), *c.kind);
    EXPECT_EQ(entry->key().stamped(), T0);
  }
  // The node default carries only the level passed in, 4.
  auto node = TIEEntry::new_with_default_element(key_at(3, 600, T0), 4, std::nullopt);
  encoding::NodeTIEElement expected;
  expected.level = 4;
  EXPECT_EQ(node->parsed_element(), TIEElement::node(expected));

  // The empty PG prefix element does not pass the check of its own type.
  auto pg = TIEEntry::new_with_default_element(key_at(3, 600, T0, TIETypeType::PGPREFIXTIETYPE), 0, std::nullopt);
  EXPECT_FALSE(pg->check_parsed_element(&*pg->parsed_element()).ok());
  EXPECT_TRUE(check_element_fits(TIETypeType::PREFIXTIETYPE, &*pg->parsed_element()).ok());
  // A given element that does not fit is refused.
  EXPECT_FALSE(TIEEntry::new_with_default_element(key_at(3, 600, T0), 0, TIEElement::keyvalues({})).ok());
}

TEST(TIEEntryTest, SetParsedElementKeepsTheOldOneOnMismatch) {
  auto entry = TIEEntry::create(key_at(1, 600, T0, TIETypeType::KEYVALUETIETYPE), TIEElement::keyvalues({}));
  ASSERT_TRUE(entry.ok());
  auto r = entry->set_parsed_element(TIEElement::node({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ComponentError<>::ElementTypeMismatched);
  // The refused node element leaves the key-value element in place.
  EXPECT_EQ(entry->parsed_element(), TIEElement::keyvalues({}));

  // Clearing the element is accepted and leaves the entry without one.
  EXPECT_TRUE(entry->set_parsed_element(std::nullopt).ok());
  EXPECT_FALSE(entry->parsed_element().has_value());
}

TEST(TIEEntryTest, WithParsedContentChangesTheRecordInPlace) {
  auto entry = TIEEntry::create(key_at(1, 600, T0, TIETypeType::PREFIXTIETYPE), prefixes_with(10, 8));
  ASSERT_TRUE(entry.ok());
  // The generic visitor receives the concrete element type; only the prefixes branch runs, adding
  // 20/8 to 10/8 for 2 prefixes, and parsed_element shows the change afterwards.
  auto count = entry->with_parsed_content([](auto& e) -> std::size_t {
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, encoding::PrefixTIEElement>) {
      e.prefixes.insert_or_assign(encoding::IPPrefixType::v4(20, 8), encoding::PrefixAttributes{2});
      return e.prefixes.size();
    }
    return 0;
  });
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(entry->parsed_element()->as_prefixes()->prefixes.size(), 2u);

  // An emptied entry reports the missing element instead of stopping.
  ASSERT_TRUE(entry->set_parsed_element(std::nullopt).ok());
  bool ran = false;
  auto r = entry->with_parsed_content([&](auto&) { ran = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ComponentError<>::NoSuchElement);
  EXPECT_FALSE(ran);
}

TEST(TIEEntryTest, WeakReferencesSeeTheEntryVanish) {
  auto entry = TIEEntry::create(key_at(1, 600, T0, TIETypeType::PREFIXTIETYPE), prefixes_with(10, 8));
  ASSERT_TRUE(entry.ok());
  SharedTIEEntry shared = std::make_shared<Locked<TIEEntry>>(std::move(*entry));
  TIEWeakAsyncRef ref{key_at(1, 600, T0, TIETypeType::PREFIXTIETYPE), shared};
  auto strong = ref.weakref.lock();
  ASSERT_TRUE(strong);
  EXPECT_EQ(strong->with([](const TIEEntry& e) { return e.seq_nr(); }), 1u);
  // Both the locked strong pointer and the shared owner must go before the weak reference fails to
  // lock.
  strong.reset();
  shared.reset();
  EXPECT_FALSE(ref.weakref.lock());
}

TEST(SuggestedNewTIETest, PrintableForm) {
  encoding::NodeTIEElement node;
  node.level = 2;
  auto s = SuggestedNewTIE::create(TIEKeyWithLifetime::make(North, 3, NODETIE, 0, 1, 600, T0), TIEElement::node(node));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->to_string(T0),
            "SuggestedNewTIE { key: Key+Life: North/3/InternalTIETypeType(NODETIETYPE)/0/1/600/0.000, content: "
            "Node(NodeTIEElement { level: 2, neighbors: {}, capabilities: None, flags: None, name: None, "
            "visible_in_same_level: None, same_level_unknown_north_partitions: None }) }");
}

// ---- filters ---------------------------------------------------------------

TEST(TIEFilterTest, SortedByTypeThenDirection) {
  // Given out of order, the entries come back sorted by type first, then South before North.
  TIEFilter filter({{TIETypeType::PREFIXTIETYPE, North}, {TIETypeType::NODETIETYPE, South},
                    {TIETypeType::NODETIETYPE, North}});
  EXPECT_EQ(filter.entries(), (std::vector<TIEFilterEntry>{{TIETypeType::NODETIETYPE, South},
                                                           {TIETypeType::NODETIETYPE, North},
                                                           {TIETypeType::PREFIXTIETYPE, North}}));
  EXPECT_TRUE(filter.contains({TIETypeType::NODETIETYPE, North}));
  EXPECT_TRUE(filter.contains({TIETypeType::PREFIXTIETYPE, North}));
  EXPECT_FALSE(filter.contains({TIETypeType::PREFIXTIETYPE, South}));
  // contains takes either an entry or a separate type and direction.
  EXPECT_FALSE(filter.contains(TIETypeType::KEYVALUETIETYPE, North));
  EXPECT_TRUE(filter.contains(TIETypeType::NODETIETYPE, South));
  // An empty filter contains nothing.
  EXPECT_FALSE(TIEFilter({}).contains({TIETypeType::NODETIETYPE, South}));
  EXPECT_EQ(TIEFilter({{TIETypeType::NODETIETYPE, South}}).to_string(),
            "TIEFilter([TIEFilterEntry { tietype: InternalTIETypeType(NODETIETYPE), dir: South }])");
}

// ---- node TIE cache --------------------------------------------------------

class NodeTIECacheTest : public testing::Test {
 protected:
  // The node the cache belongs to; its own node TIE's neighbour list supplies levels for nodes
  // without a TIE of their own.
  static constexpr uint64_t OWNER = 100;

  // Keeps the entry alive in `held_` and hands out a weak reference to it.
  TIEWeakAsyncRef node_tie(uint64_t originator, int16_t level, std::vector<std::pair<int64_t, int16_t>> neighbors = {},
                           CompassDirection dir = CompassDirection::North, uint32_t seqnr = 1) {
    encoding::NodeTIEElement node;
    node.level = level;
    for (auto [id, l] : neighbors) node.neighbors.insert_or_assign(id, encoding::NodeNeighborsTIEElement{l, {}, {}, {}});
    auto key = TIEKeyWithLifetime::make(dir, originator, NODETIE, 0, seqnr, 600, T0);
    auto entry = TIEEntry::create(key, TIEElement::node(std::move(node)));
    held_.push_back(std::make_shared<Locked<TIEEntry>>(std::move(*entry)));
    return TIEWeakAsyncRef{key, held_.back()};
  }

  // Owns every entry handed out; clearing it lets all the weak references expire.
  std::vector<SharedTIEEntry> held_;
  NodeTIECache cache_{OWNER};
};

TEST_F(NodeTIECacheTest, LevelsFromOwnTIEOrTheOwnersNeighbours) {
  cache_.insert(node_tie(OWNER, 1, {{7, 2}}));
  cache_.insert(node_tie(5, 3));
  EXPECT_EQ(cache_.level_of(5), 3);
  EXPECT_EQ(cache_.level_of(7), 2);  // no TIE of its own; listed by the owner
  EXPECT_EQ(cache_.level_of(8), std::nullopt);

  // Once cached, a level survives the entry behind it.
  held_.clear();
  // Levels already read are still answered after held_ is cleared, from the cache alone.
  EXPECT_EQ(cache_.level_of(5), 3);
  EXPECT_EQ(cache_.level_of(8), std::nullopt);
}

TEST_F(NodeTIECacheTest, OnlyNodeTIEsAreKept) {
  auto key = TIEKeyWithLifetime::make(CompassDirection::North, 5, TIETypeType::PREFIXTIETYPE, 1, 1, 600, T0);
  auto entry = TIEEntry::create(key, TIEElement::prefixes({}));
  held_.push_back(std::make_shared<Locked<TIEEntry>>(std::move(*entry)));
  cache_.insert(TIEWeakAsyncRef{key, held_.back()});
  // A prefix TIE of originator 5 is ignored, so no level is known for 5.
  EXPECT_EQ(cache_.level_of(5), std::nullopt);
}

TEST_F(NodeTIECacheTest, ReplacedNodeTIEsDropTheLevelsTakenFromThem) {
  cache_.insert(node_tie(OWNER, 1, {{7, 2}}));
  cache_.insert(node_tie(5, 3));
  ASSERT_EQ(cache_.level_of(5), 3);
  ASSERT_EQ(cache_.level_of(7), 2);

  // Another node's new node TIE: its level is read afresh.
  cache_.insert(node_tie(5, 4, {}, CompassDirection::North, 2));
  EXPECT_EQ(cache_.level_of(5), 4);
  // 7's level came from the owner's TIE, which did not change, so it stays 2.
  EXPECT_EQ(cache_.level_of(7), 2);

  // The owner's new node TIE drops every cached level.
  cache_.insert(node_tie(OWNER, 1, {{7, 6}}, CompassDirection::North, 2));
  // 7's level is now read from the owner's new listing, 6.
  EXPECT_EQ(cache_.level_of(7), 6);
}

// ---- prefix normalisation --------------------------------------------------

uint32_t v4(int a, int b, int c, int d) {
  // Packs four octets with the first one most significant: v4(10, 1, 2, 3) is the address
  // 10.1.2.3.
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

TEST(PrefixNormalisationTest, IPv4MasksAfterTheLengthAndRefusesLongLengths) {
  struct Case {
    uint32_t address;
    uint8_t len;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {v4(10, 1, 2, 3), 16, v4(10, 1, 0, 0)},  {v4(10, 1, 2, 3), 32, v4(10, 1, 2, 3)},
      {v4(10, 1, 2, 3), 0, 0},                 {v4(255, 255, 255, 255), 1, v4(128, 0, 0, 0)},
      {v4(10, 1, 2, 3), 24, v4(10, 1, 2, 0)},  {v4(10, 1, 2, 3), 33, std::nullopt},
      {v4(10, 1, 2, 3), 40, std::nullopt},     {v4(10, 1, 2, 3), 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << "/" << int(c.len));
    auto p = normalize_ipv4_prefix(c.address, c.len);
    ASSERT_EQ(p.ok(), c.expected.has_value());
    if (!p.ok()) {
      EXPECT_EQ(p.error(), (PrefixRejection{PrefixRejection::Kind::IPv4LengthAbove32, c.len}));
      continue;
    }
    EXPECT_EQ(p->address(), *c.expected);
    EXPECT_EQ(p->prefixlen(), c.len);
  }
  EXPECT_EQ(normalize_ipv4_prefix(0, 40).error().to_string(), "IPv4 prefix length 40 above 32");
}

TEST(PrefixNormalisationTest, IPv4OrderIsLengthThenSignedAddress) {
  auto p = [](uint32_t a, uint8_t l) { return *normalize_ipv4_prefix(a, l); };
  // Length decides first: /2 sorts before /8 whatever the addresses.
  EXPECT_LT(p(v4(192, 0, 0, 0), 2), p(v4(10, 0, 0, 0), 8));
  EXPECT_LT(p(v4(128, 0, 0, 0), 8), p(v4(10, 0, 0, 0), 8));
  EXPECT_EQ(p(v4(10, 1, 2, 3), 8), p(v4(10, 9, 9, 9), 8));
}

TEST(PrefixNormalisationTest, IPv6ClearsBitsAfterTheLengthAndRefusesBadInput) {
  std::vector<uint8_t> ones(16, 0xFF);
  // 12 bits keep byte 0 whole and the top four bits of byte 1 (0xF0); every later byte is zeroed.
  auto twelve = normalize_ipv6_prefix({ones, 12});
  ASSERT_TRUE(twelve.ok());
  std::vector<uint8_t> expected(16, 0);
  expected[0] = 0xFF;
  expected[1] = 0xF0;
  EXPECT_EQ(twelve->address(), expected);
  EXPECT_EQ(twelve->prefixlen(), 12);

  auto sixteen = normalize_ipv6_prefix({ones, 16});
  EXPECT_EQ(sixteen->address()[1], 0xFF);
  EXPECT_EQ(sixteen->address()[2], 0x00);

  auto full = normalize_ipv6_prefix({ones, static_cast<int8_t>(-128)});  // 128 on the wire
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->prefixlen(), 128);
  // At 128 nothing is masked, so the address stays all ones.
  EXPECT_EQ(full->address(), ones);

  using K = PrefixRejection::Kind;
  struct Case {
    std::vector<uint8_t> address;
    int8_t len;
    PrefixRejection expected;
  };
  const Case bad[] = {
      {ones, static_cast<int8_t>(-56), {K::IPv6LengthAbove128, 200}},
      {ones, static_cast<int8_t>(-127), {K::IPv6LengthAbove128, 129}},
      {std::vector<uint8_t>(4, 0xFF), 24, {K::IPv6AddressNot16Bytes, 4}},
      {{}, 0, {K::IPv6AddressNot16Bytes, 0}},
      {std::vector<uint8_t>(17, 0), 0, {K::IPv6AddressNot16Bytes, 17}},
  };
  for (const auto& c : bad) {
    auto r = normalize_ipv6_prefix({c.address, c.len});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }

  auto a = normalize_ipv6_prefix({ones, 12});
  // 0xF7 masked to its top four bits is 0xF0, so b normalises to the same prefix as a and hashes
  // the same.
  auto b = normalize_ipv6_prefix({std::vector<uint8_t>{0xFF, 0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 12});
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<NormalizedIPv6Prefix>{}(*a), std::hash<NormalizedIPv6Prefix>{}(*b));
  EXPECT_EQ(default_node_tie_nr(), 0u);
}

}  // namespace
}  // namespace rift_foundation::ties

}  // namespace ties_test
