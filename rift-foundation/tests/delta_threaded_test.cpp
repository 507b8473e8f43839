/*
 * Checks that delta_compare on two DeltaComparableHashMaps gives one entry per key that was added,
 * deleted or given a new value, and none for unchanged keys. It also checks that the Auto, Inline
 * and Threads worker choices all give the same result. Expected results are built with
 * DeltaCompareVec::from_pairs, which refuses a key listed twice. Further tests cover maps whose
 * public keyset disagrees with their contents, delta_between over cloned next-hop registry tables,
 * and the printable forms of entries, errors and maps.
 */
#include "rift_foundation/delta.hpp"

#include <string>

#include <gtest/gtest.h>

#include "rift_foundation/routes.hpp"

namespace rift_foundation::delta {
namespace {

using Map = DeltaComparableHashMap<std::string, int>;
using Vec = DeltaCompareVec<std::string, int>;
using Entry = DeltaCompareEntry<int>;

// An added or changed entry carries the new value; a deleted entry carries none.
Entry added(int v) { return {DeltaType::ElementAdded, v}; }
Entry changed(int v) { return {DeltaType::ValueChanged, v}; }
Entry deleted() { return {DeltaType::ElementDeleted, std::nullopt}; }

// The same four kinds of change, on a few keys or on many: "k<i>" for the
// bulk, plus the named keys of the case.
Map with_bulk(std::size_t bulk, std::vector<std::pair<std::string, int>> named) {
  // The named keys go in first and the bulk keys "k0", "k1" and so on after them. The bulk is
  // identical in both versions, so it adds size but never adds entries to the delta.
  auto m = Map::from_pairs(std::move(named));
  for (std::size_t i = 0; i < bulk; ++i) m.insert("k" + std::to_string(i), static_cast<int>(i));
  return m;
}

// Each case runs at two map sizes and with three worker choices, and the delta must equal the same
// expected list every time.
TEST(DeltaCompareTest, FourKindsOfChangeWhateverTheSplit) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> old_version;
    std::vector<std::pair<std::string, int>> new_version;
    std::vector<std::pair<std::string, Entry>> expected;
  };
  // In "mixed", "a" keeps 1 and is absent from the delta. "b" goes from 2 to 5 and is changed(5),
  // "c" is missing from the new version and is deleted, and "d" is new and is added(4).
  const Case cases[] = {
      {"added", {}, {{"a", 1}, {"b", 2}}, {{"a", added(1)}, {"b", added(2)}}},
      {"deleted", {{"a", 1}}, {}, {{"a", deleted()}}},
      {"unchanged", {{"a", 1}}, {{"a", 1}}, {}},
      {"mixed",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"a", 1}, {"b", 5}, {"d", 4}},
       {{"b", changed(5)}, {"c", deleted()}, {"d", added(4)}}},
  };
  // The 5000 bulk keys are equal in both versions, so the expected delta at bulk 5000 is the same
  // as at bulk 0.
  for (std::size_t bulk : {std::size_t{0}, std::size_t{5000}}) {
    for (const auto& c : cases) {
      const auto old_version = with_bulk(bulk, c.old_version);
      const auto new_version = with_bulk(bulk, c.new_version);
      // from_pairs returns a result rather than a value because a repeated key makes it fail.
      auto expected = Vec::from_pairs(c.expected);
      ASSERT_TRUE(expected.ok());
      for (auto workers : {DeltaWorkers::Auto, DeltaWorkers::Inline, DeltaWorkers::Threads}) {
        auto delta = Map::delta_compare(old_version, new_version, workers);
        ASSERT_TRUE(delta.ok()) << c.what;
        EXPECT_EQ(*delta, *expected) << c.what << " bulk " << bulk << " workers " << static_cast<int>(workers);
      }
    }
  }
}

TEST(DeltaCompareTest, LargeMapsWithEveryKindOfChangeAgreeAcrossSplits) {
  Map old_version, new_version;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    // Keys are split by i mod 4. With 0 the key is only in the new map (added), with 1 it is only
    // in the old map (deleted), with 2 its value is negated (changed), and with 3 it is untouched.
    if (i % 4 != 0) old_version.insert(std::to_string(i), i);      // 0 mod 4: added
    if (i % 4 != 1) new_version.insert(std::to_string(i), i % 4 == 2 ? -i : i);  // 1: deleted, 2: changed
  }
  auto inline_delta = Map::delta_compare(old_version, new_version, DeltaWorkers::Inline);
  auto threaded_delta = Map::delta_compare(old_version, new_version, DeltaWorkers::Threads);
  ASSERT_TRUE(inline_delta.ok() && threaded_delta.ok());
  EXPECT_EQ(*inline_delta, *threaded_delta);
  // Three of every four keys change, so 3 * 20000 / 4 = 15000 entries.
  ASSERT_EQ(threaded_delta->len(), static_cast<std::size_t>(3 * n / 4));
  EXPECT_EQ(*threaded_delta->get("4"), added(4));
  EXPECT_EQ(*threaded_delta->get("5"), deleted());
  EXPECT_EQ(*threaded_delta->get("6"), changed(-6));
  // A key equal in both maps, such as "7", has no entry at all.
  EXPECT_EQ(threaded_delta->get("7"), nullptr);
}

TEST(DeltaCompareTest, EmptyOldVersionTurnsAListIntoAdditions) {
  const auto empty = DeltaComparableHashMap<models::encoding::IPPrefixType, uint32_t>();
  EXPECT_EQ(empty.len(), 0u);
  using P = models::encoding::IPPrefixType;
  auto listed = DeltaComparableHashMap<P, uint32_t>::from_pairs(
      {{P::v4(0x0a000000, 8), 1}, {P::v4(0x0a000000, 8), 2}, {P::v6(std::vector<uint8_t>(16, 0xfe), 64), 3}});
  // The first prefix is listed twice, with 1 and then 2, so the map holds two keys and the delta
  // below reports the value 2.
  EXPECT_EQ(listed.len(), 2u);  // a repeated key stays once, its later value wins
  auto delta = DeltaComparableHashMap<P, uint32_t>::delta_compare(empty, listed);
  ASSERT_TRUE(delta.ok());
  ASSERT_EQ(delta->len(), 2u);
  EXPECT_EQ(*delta->get(P::v4(0x0a000000, 8)), (DeltaCompareEntry<uint32_t>{DeltaType::ElementAdded, 2u}));
  EXPECT_EQ(*delta->get(P::v6(std::vector<uint8_t>(16, 0xfe), 64)),
            (DeltaCompareEntry<uint32_t>{DeltaType::ElementAdded, 3u}));
}

// The keyset is written directly here so that it no longer matches the stored pairs.
TEST(DeltaCompareTest, InconsistentKeySetsStillGiveEachKeyOnce) {
  // A key listed in both key sets but missing from one map counts as changed.
  Map old_version, new_version;
  old_version.keyset.insert("ghost");
  new_version.insert("ghost", 9);
  new_version.keyset.insert("gone");
  old_version.insert("gone", 1);
  auto delta = Map::delta_compare(old_version, new_version, DeltaWorkers::Threads);
  ASSERT_TRUE(delta.ok());
  // "ghost" is in the old keyset but not in the old map, and the new map holds 9, so it is
  // reported as changed to 9.
  EXPECT_EQ(*delta->get("ghost"), changed(9));
  // "gone" is listed in the new keyset but missing from the new map, so it is reported as changed
  // with no value rather than as deleted.
  EXPECT_EQ(*delta->get("gone"), (Entry{DeltaType::ValueChanged, std::nullopt}));
}

// Both registries use the same id for a next hop built separately. delta_between must compare the
// pointed-to contents, not the pointers, so rebuilding equal content gives no entry.
TEST(DeltaCompareTest, SharedValuesCompareByContent) {
  using routes::CompositeNextHop;
  using routes::SharedLinksPerSystem;
  routes::CompositeNextHopRegistry before, after;
  const int64_t id = before.get_or_insert(CompositeNextHop::links_per_system_from({{1001, 10, {4096}}}));
  // The same content built again, and another content, under the same number.
  after.replace(id, CompositeNextHop::links_per_system_from({{1001, 10, {4096}}}));
  auto same = before.clone_table();
  auto again = after.clone_table();
  auto unchanged = delta_between(same.nexthops_by_id, same.ids, again.nexthops_by_id, again.ids);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->len(), 0u);

  after.replace(id, CompositeNextHop::links_per_system_from({{1001, 10, {4097}}}));
  auto other = after.clone_table();
  auto delta = delta_between(same.nexthops_by_id, same.ids, other.nexthops_by_id, other.ids);
  ASSERT_TRUE(delta.ok());
  ASSERT_EQ(delta->len(), 1u);
  EXPECT_EQ(delta->get(id)->deltatype, DeltaType::ValueChanged);
  // The value is an optional holding a shared next hop, hence the double dereference to reach the
  // content stored after the second replace.
  EXPECT_EQ(**delta->get(id)->value, *after.get(id));
}

TEST(DeltaCompareTest, KeyFoundTwiceAndPrintableForms) {
  // The same key with two different entries is refused with KeyFoundTwice naming the key.
  auto twice = Vec::from_pairs({{"a", added(1)}, {"a", deleted()}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(ipc::to_debug_string(twice.error()), "KeyFoundTwice(\"a\")");
  EXPECT_EQ(ipc::to_debug_string(DeltaCompareError<int64_t>{DeltaCompareError<int64_t>::KeyNotFound{7}}),
            "KeyNotFound(7)");

  auto one = Vec::from_pairs({{"b", changed(5)}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(fmt::format("{}", *one),
            "DeltaCompareVec({\"b\": DeltaCompareEntry { deltatype: ValueChanged, value: Some(5) }})");
  EXPECT_EQ(fmt::format("{}", deleted()), "DeltaCompareEntry { deltatype: ElementDeleted, value: None }");
  EXPECT_EQ(fmt::format("{}", DeltaType::ElementAdded), "ElementAdded");
  EXPECT_EQ(fmt::format("{}", Map::from_pairs({{"x", 1}})),
            "DeltaComparableHashMap { hashmap: {\"x\": 1}, keyset: {\"x\"} }");
}

}  // namespace
}  // namespace rift_foundation::delta
