/*
 * Exercises the routes module with GoogleTest: route-type conversion and preference order, the
 * per-type tables that pick and export the best route, saturating metric arithmetic, how composite
 * next hops merge and sort, the registry that gives equal next-hop contents one shared number, the
 * shared object handle, and prefix hashing. A helper builds next-hop contents from inline records.
 * Most registry tests rely on equal records giving equal contents whatever their order. Death
 * tests expect each broken invariant to abort with the quoted message.
 */
#include "rift_foundation/routes.hpp"

#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

namespace rift_foundation::routes {
namespace {

using encoding::IPPrefixType;
using ties::CompassDirection;
using TT = encoding::TIETypeType;

// Each record holds a system number, a distance and a link set; for example, {1001, 10, {4096}}
// reads back as system 1001 with distance 10 and links {4096}. The result is read through ->, and
// later tests compare it by pointer.
SharedLinksPerSystem content(std::vector<NextHopRecord> records) {
  return CompositeNextHop::links_per_system_from(std::move(records));
}

TEST(RouteTypeTest, ConversionFromNumbers) {
  // Every value from 0 through 9 converts and casts back to the same integer.
  for (int32_t v = 0; v <= 9; ++v) {
    auto t = route_type_from_i32(v);
    ASSERT_TRUE(t.ok()) << v;
    EXPECT_EQ(static_cast<int32_t>(*t), v);
  }
  // Values on either side of that range fail, and the error message names the rejected value.
  for (int32_t v : {-1, 10, 1000}) {
    auto t = route_type_from_i32(v);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), fmt::format("cannot convert enum constant {} to RouteType", v));
  }
}

TEST(RouteTypeTest, FromPrefixTIE) {
  // Only North or South paired with a prefix or PG prefix TIE type is accepted, and each of the
  // four pairs maps to its own route type.
  EXPECT_EQ(route_type_from_prefix_tie(CompassDirection::South, TT::PREFIXTIETYPE), RouteType::SOUTHPREFIX);
  EXPECT_EQ(route_type_from_prefix_tie(CompassDirection::South, TT::PGPREFIXTIETYPE), RouteType::SOUTHPGPPREFIX);
  EXPECT_EQ(route_type_from_prefix_tie(CompassDirection::North, TT::PREFIXTIETYPE), RouteType::NORTHPREFIX);
  EXPECT_EQ(route_type_from_prefix_tie(CompassDirection::North, TT::PGPREFIXTIETYPE), RouteType::NORTHPGPPREFIX);
}

TEST(RouteTypeDeathTest, UnsupportedPairsAndSlotsAreBrokenInvariants) {
  // Any other TIE type, or the EastWest direction, counts as a broken invariant rather than an
  // error result.
  EXPECT_DEATH(route_type_from_prefix_tie(CompassDirection::South, TT::NODETIETYPE), "entered unreachable code");
  EXPECT_DEATH(route_type_from_prefix_tie(CompassDirection::EastWest, TT::PREFIXTIETYPE), "entered unreachable code");
  RouteTypeTables tables;
  // ILLEGAL and ROUTETYPEMAXVALUE are bounds, not table slots, so indexing with them asserts.
  EXPECT_DEATH(tables.index(RouteType::ILLEGAL), "index != RouteType::ILLEGAL");
  EXPECT_DEATH(tables.index_mut(RouteType::ROUTETYPEMAXVALUE), "index != RouteType::ROUTETYPEMAXVALUE");
  // System 1001 appears with distances 10 and 20, which panics; records of one system must agree
  // on distance.
  EXPECT_DEATH(content({{1001, 10, {4096}}, {1001, 20, {4097}}}), "explicit panic");
}

TEST(RouteTypeTest, IteratorYieldsTypesInOrderOfPreference) {
  auto it = RouteTypeIterator::start();
  std::vector<RouteType> seen;
  while (auto t = it.next()) seen.push_back(*t);
  // The iterator never yields ROUTETYPEMINVALUE, and DISCARD comes first as the most preferred.
  EXPECT_EQ(seen, (std::vector<RouteType>{RouteType::DISCARD, RouteType::LOCALPREFIX, RouteType::SOUTHPGPPREFIX,
                                          RouteType::NORTHPGPPREFIX, RouteType::NORTHPREFIX, RouteType::SOUTHPREFIX,
                                          RouteType::TRANSITIVESOUTHPREFIX}));
  EXPECT_EQ(InternalRouteType{RouteType::SOUTHPREFIX}.to_string(), "InternalRouteType(SOUTHPREFIX)");
  EXPECT_EQ(*InternalRouteType{RouteType::DISCARD}, RouteType::DISCARD);
}

TEST(RouteTypeTablesTest, FirstNonEmptyIsTheMostPreferredFilledSlot) {
  struct Case {
    const char* what;
    std::vector<RouteType> filled;
    std::optional<RouteType> expected;
  };
  // The ROUTETYPEMINVALUE slot can be written, but first_non_empty skips it, so a table holding
  // only that slot exports nothing.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"DISCARD beats SOUTHPREFIX", {RouteType::SOUTHPREFIX, RouteType::DISCARD}, RouteType::DISCARD},
      {"LOCALPREFIX beats NORTHPREFIX", {RouteType::NORTHPREFIX, RouteType::LOCALPREFIX}, RouteType::LOCALPREFIX},
      {"only TRANSITIVESOUTHPREFIX", {RouteType::TRANSITIVESOUTHPREFIX}, RouteType::TRANSITIVESOUTHPREFIX},
      {"slot ROUTETYPEMINVALUE is never exported", {RouteType::ROUTETYPEMINVALUE}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteTypeTables tables;
    for (auto t : c.filled) tables.index_mut(t) = CompositeNextHopsWithTotalMetrics{};  // empty maps count
    auto best = tables.first_non_empty();
    ASSERT_EQ(best.has_value(), c.expected.has_value());
    if (best) {
      EXPECT_EQ(best->first, *c.expected);
    }
  }
}

TEST(RouteTypeTablesTest, SlotsAreReadBackOnlyForTheirOwnType) {
  auto it = RouteTypeIterator::start();
  // ROUTETYPEMINVALUE is added by hand because the iterator skips it, yet it is still a writable
  // slot.
  std::vector<RouteType> types = {RouteType::ROUTETYPEMINVALUE};
  while (auto t = it.next()) types.push_back(*t);
  for (auto written : types) {
    RouteTypeTables tables;
    tables.index_mut(written) = CompositeNextHopsWithTotalMetrics{{{7, 1}}};
    // A write is visible only under its own type, which shows that no two route types share
    // storage.
    for (auto read : types) EXPECT_EQ(tables.index(read).has_value(), read == written);
  }
}

TEST(RouteTypeTablesTest, ExportedRouteOrdersNextHopsAndSaturatesMetrics) {
  RouteTypeTables tables;
  // Entries map a next-hop number to its total metric, and the last total is far above the int32
  // range.
  tables.index_mut(RouteType::SOUTHPREFIX) =
      CompositeNextHopsWithTotalMetrics{{{2147483650, 20}, {2147483649, 10}, {2147483648, 4294967295u}}};
  auto route = tables.export_route(IPPrefixType::v4(167772160, 8));
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->type_, RouteType::SOUTHPREFIX);
  // Export turns each entry into a (metric, id) pair and sorts by metric. The 4294967295 total
  // clamps to 2147483647, so that entry goes last even though its number is the smallest.
  const std::vector<CompositeNextHopWithMetric> expected = {
      {10, 2147483649}, {20, 2147483650}, {2147483647, 2147483648}};
  EXPECT_EQ(route->nexthops.items(), expected);
  // A table with no filled slot yields no route.
  EXPECT_FALSE(RouteTypeTables{}.export_route(IPPrefixType::v4(0, 0)).has_value());
}

TEST(MetricTest, SumsAndConversionsSaturate) {
  struct Case {
    uint32_t a, b, sum;
  };
  const Case cases[] = {
      {1, 2, 3}, {2147483646, 1, 2147483647}, {2147483647, 1, 2147483647}, {4294967295u, 4294967295u, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_metric_add(c.a, c.b), c.sum) << c.a << "+" << c.b;
  // Totals above 2147483647 clamp to it, and smaller totals pass through unchanged.
  EXPECT_EQ(metric_from_total(2147483648u), 2147483647);
  EXPECT_EQ(metric_from_total(20), 20);
}

TEST(CompositeNextHopTest, OrderByMetricThenNumber) {
  // Metric decides first, and a negative metric sorts ahead of the rest. The tie at metric 10 is
  // broken by number, putting 3 before 9.
  FlatSet<CompositeNextHopWithMetric> set{{20, 1}, {10, 9}, {10, 3}, {-5, 100}};
  EXPECT_EQ(set.items(), (std::vector<CompositeNextHopWithMetric>{{-5, 100}, {10, 3}, {10, 9}, {20, 1}}));
}

TEST(CompositeNextHopTest, LinksPerSystemMergesRecordsOfOneSystem) {
  // The two records of system 1001 merge their links. 4096 is kept once, giving {4096, 4098}. A
  // record with no links still creates an entry for its system.
  auto v = content({{1001, 10, {4096}}, {1002, 10, {4097}}, {1001, 10, {4098, 4096}}, {1003, 12, {}}});
  ASSERT_EQ(v->systems.size(), 3u);
  EXPECT_EQ(*v->systems.get(1001), std::make_pair(10u, LinkIDSet{{4096, 4098}}));
  EXPECT_EQ(*v->systems.get(1002), std::make_pair(10u, LinkIDSet{{4097}}));
  EXPECT_EQ(*v->systems.get(1003), std::make_pair(12u, LinkIDSet{}));
  EXPECT_TRUE(content({})->systems.empty());
}

TEST(CompositeNextHopTest, PrintableForms) {
  CompositeNextHop nh{2147483648, {{1001, LinkIDSet{{4096, 4098}}}, {1002, LinkIDSet{{4097}}}}};
  // These strings are compared verbatim, so any change to a field name or separator in the
  // formatters breaks them.
  EXPECT_EQ(thrift::to_debug_string(nh),
            "CompositeNextHop { id: 2147483648, links_per_system: {1001: LinkIDSet { links: {4096, 4098} }, "
            "1002: LinkIDSet { links: {4097} }} }");
  const CompositeNextHopWithMetric with_metric{20, 2147483648};
  EXPECT_EQ(fmt::format("{}", with_metric),
            "CompositeNextHopWithMetric { metric: 20, id: 2147483648 }");
  const CompositeNextHopsWithTotalMetrics totals{{{2147483648, 20}}};
  EXPECT_EQ(totals.to_string(),
            "CompositeNextHopsWithTotalMetrics({2147483648: 20})");
  Route route{IPPrefixType::v4(167772160, 8), RouteType::SOUTHPREFIX, {{20, 2147483648}}};
  EXPECT_EQ(fmt::format("{}", route),
            "Route { prefix: Ipv4prefix(IPv4PrefixType { address: 167772160, prefixlen: 8 }), type_: SOUTHPREFIX, "
            "nexthops: {CompositeNextHopWithMetric { metric: 20, id: 2147483648 }} }");
  EXPECT_EQ(content({{1001, 10, {4096}}})->to_string(),
            "LinksPerSystemWithDistance({1001: (10, LinkIDSet { links: {4096} })})");
}

TEST(CompositeNextHopRegistryTest, EqualContentsShareOneNumber) {
  CompositeNextHopRegistry registry;
  auto a = registry.get_or_insert(content({{1001, 10, {4096}}, {1002, 10, {4097}}}));
  // The same records in reverse order map to the same number, so record order is not part of the
  // key.
  auto b = registry.get_or_insert(content({{1002, 10, {4097}}, {1001, 10, {4096}}}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(registry.len(), 1u);
  EXPECT_GE(a, int64_t{2147483648});

  // Changing only a distance or only one link gives a new number, so both are part of the key.
  auto other_distance = registry.get_or_insert(content({{1001, 11, {4096}}, {1002, 10, {4097}}}));
  auto other_link = registry.get_or_insert(content({{1001, 10, {4098}}, {1002, 10, {4097}}}));
  EXPECT_NE(other_distance, a);
  EXPECT_NE(other_link, a);
  EXPECT_NE(other_link, other_distance);
  EXPECT_EQ(registry.len(), 3u);

  // The exported form keeps each system's links but drops its distance.
  auto exported = registry.composite_next_hop(a);
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported, (CompositeNextHop{a, {{1001, LinkIDSet{{4096}}}, {1002, LinkIDSet{{4097}}}}}));
}

TEST(CompositeNextHopRegistryTest, RemovedContentGetsANewNumber) {
  CompositeNextHopRegistry registry;
  auto a = registry.get_or_insert(content({{1001, 10, {4096}}}));
  registry.remove(a);
  EXPECT_EQ(registry.len(), 0u);
  EXPECT_EQ(registry.get(a), nullptr);
  EXPECT_FALSE(registry.composite_next_hop(a));
  // Content added again after removal gets a larger number, so removed numbers are not reused.
  auto again = registry.get_or_insert(content({{1001, 10, {4096}}}));
  EXPECT_GT(again, a);

  auto table = registry.clone_table();
  // Removing a number that is already unbound changes neither the count nor the bound numbers.
  registry.remove(a);  // no longer bound: nothing changes
  EXPECT_EQ(registry.len(), 1u);
  EXPECT_EQ(table.ids, registry.clone_table().ids);
}

TEST(CompositeNextHopRegistryTest, ReplaceOfARemovedNumberRebindsIt) {
  CompositeNextHopRegistry registry;
  auto a = registry.get_or_insert(content({{1001, 10, {4096}}}));
  registry.remove(a);
  // replace binds the given number directly, even one that was removed, and later lookups of that
  // content return it.
  registry.replace(a, content({{1002, 10, {4097}}}));
  EXPECT_EQ(registry.get_or_insert(content({{1002, 10, {4097}}})), a);
  EXPECT_EQ(registry.len(), 1u);
}

TEST(CompositeNextHopRegistryTest, ReverseMappingsFollowTheNumbersThatStillHoldTheContent) {
  // The RIB applies the SPF's changes in any order: content V moves from M to
  // N, and the removal of M may come after the binding of N.
  CompositeNextHopRegistry registry;
  auto v = [] { return content({{1001, 10, {4096}}}); };
  auto m = registry.get_or_insert(v());
  int64_t n = m + 1000;
  // Once a second number holds the same content, lookups return the newer number n.
  registry.replace(n, v());
  EXPECT_EQ(registry.get_or_insert(v()), n);
  // Removing m keeps the lookup entry that points at n, because n still holds v.
  registry.remove(m);
  EXPECT_EQ(registry.get_or_insert(v()), n);  // not lost
  EXPECT_EQ(registry.len(), 1u);

  // The other order: N bound first, then removed while M still holds V.
  CompositeNextHopRegistry second;
  auto m2 = second.get_or_insert(v());
  int64_t n2 = m2 + 1000;
  second.replace(n2, v());
  // Removing n sends lookups back to m, the number that still holds v.
  second.remove(n2);
  EXPECT_EQ(second.get_or_insert(v()), m2);  // back to the number still bound
  EXPECT_EQ(second.len(), 1u);

  // Re-binding a number to other content forgets only its own reverse entry.
  CompositeNextHopRegistry third;
  auto w = [] { return content({{1002, 10, {4097}}}); };
  auto k = third.get_or_insert(v());
  int64_t j = k + 1000;
  third.replace(j, v());
  // Rebinding j to w drops only j's claim on v, so v falls back to k.
  third.replace(j, w());
  EXPECT_EQ(third.get_or_insert(v()), k);
  EXPECT_EQ(third.get_or_insert(w()), j);
  EXPECT_EQ(third.len(), 2u);
}

TEST(CompositeNextHopRegistryTest, ClonedTablesShareContents) {
  CompositeNextHopRegistry registry;
  auto a = registry.get_or_insert(content({{1001, 10, {4096}}}));
  // The clone shares content objects with the registry; the pointer comparison below depends on
  // that.
  auto table = registry.clone_table();
  EXPECT_EQ(table.ids.count(a), 1u);
  EXPECT_EQ(table.nexthops_by_id.at(a), registry.get(a));
  registry.remove(a);
  // After the registry removes a, the clone's shared content is still alive and readable.
  EXPECT_EQ(table.nexthops_by_id.at(a)->systems.size(), 1u);
}

struct Thing {
  int value;
};

}  // namespace
}  // namespace rift_foundation::routes

// Declared at global scope because a specialization of fmt::formatter must sit in an enclosing
// namespace of fmt. AsyncObjectRef's printing below uses it to show Thing(3). Parsing is inherited
// from the int formatter.
template <>
struct fmt::formatter<rift_foundation::routes::Thing> : fmt::formatter<int> {
  auto format(const rift_foundation::routes::Thing& t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Thing({})", t.value);
  }
};

namespace rift_foundation::routes {
namespace {

TEST(AsyncObjectRefTest, CopiesShareTheObjectAndWeakOnesDoNotKeepIt) {
  auto strong = AsyncObjectRef<Thing>::create(Thing{1});
  auto copy = strong;
  // with runs the callback on the shared object under its lock, so a write through the copy is
  // seen through strong.
  copy.with([](Thing& t) { t.value = 2; });
  EXPECT_EQ(strong.with([](const Thing& t) { return t.value; }), 2);
  EXPECT_EQ(copy.id(), strong.id());
  // Every id is at least UniqueSystemID::FIRST.
  EXPECT_GE(strong.id().raw(), UniqueSystemID::FIRST);

  auto weak = strong.downgrade();
  EXPECT_EQ(weak.id(), strong.id());
  auto up = weak.upgrade();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->with([](const Thing& t) { return t.value; }), 2);
  // With the upgraded handle dropped and both strong handles pointed at a new Thing, nothing keeps
  // Thing{1} alive, so the weak handle's upgrade fails.
  up.reset();
  strong = AsyncObjectRef<Thing>::create(Thing{3});
  copy = strong;
  EXPECT_FALSE(weak.upgrade());

  auto id = strong.id().to_string();
  EXPECT_EQ(strong.to_string(), "AsyncObjectRef { id: " + id + ", object: Mutex { data: Thing(3) } }");
  // Printing inside with finds the mutex held and shows <locked> instead of the data.
  EXPECT_EQ(strong.with([&](const Thing&) { return strong.to_string(); }),
            "AsyncObjectRef { id: " + id + ", object: Mutex { data: <locked> } }");
  EXPECT_EQ(fmt::format("{}", strong.downgrade()), "WeakAsyncObjectRef { id: " + id + ", object: (Weak) }");
}

TEST(PrefixKeyTest, PrefixesKeyAStandardHashMap) {
  std::unordered_map<IPPrefixType, int> by_prefix;
  // Some keys share an address and differ only in length, including the odd v6 length -128, so
  // hash and equality must both take length into account.
  const std::vector<IPPrefixType> keys = {
      IPPrefixType::v4(0x0a000000, 8),  IPPrefixType::v4(0x0a000000, 16), IPPrefixType::v4(0, 0),
      IPPrefixType::v6(encoding::Binary(16, 0x20), -128), IPPrefixType::v6(encoding::Binary(16, 0x20), 64),
  };
  for (std::size_t i = 0; i < keys.size(); ++i) by_prefix[keys[i]] = static_cast<int>(i);
  ASSERT_EQ(by_prefix.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(by_prefix.at(keys[i]), static_cast<int>(i));
  // An address that was inserted is not found under a length that was never inserted.
  EXPECT_FALSE(by_prefix.contains(IPPrefixType::v4(0x0a000000, 24)));
}

}  // namespace
}  // namespace rift_foundation::routes
