/*
 * Checks, against a live Redis behind the rift_test fixture, how routes and composite next hops
 * are laid out as key trees. It checks the exact commands a write sends, the keys, values and
 * expiry it leaves, and that a read gives back the stored form of what was written. Deletes are
 * checked for the commands they send and what they leave behind: when a count key is missing, when
 * it has the wrong type, and when nothing is stored. Compile-time checks fix which types the
 * generic write, read and delete templates accept.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/route_layout.hpp"
#include "rift_foundation/routes.hpp"
#include "support/redis_layout.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace redis_route_layout_test {

namespace {

using namespace rift_foundation::models::redispublisher;
namespace enc = rift_foundation::models::encoding;
namespace routes = rift_foundation::routes;
using rift_foundation::FlatMap;
using rift_foundation::FlatSet;
using rift_test::Blocks;
using rift_test::cat;
using rift_test::Lines;

// Time stamp given to every write; each parent key of a tree stores it as its value, as the
// expected maps show.
constexpr uint64_t T = 1700000000;
const std::string TS = std::to_string(T);
// Default expiry in seconds, as it appears in the expected EXPIRE commands; stored TTLs are
// checked against just under it.
const std::string E = "31536000";

// Reinterprets the unsigned address bits as int32_t, so an address with the top bit set is stored
// negative: 0xc0a80000 becomes -1062731776.
enc::IPPrefixType v4(uint32_t address, int8_t len) { return enc::IPPrefixType::v4(static_cast<int32_t>(address), len); }

// 2001:db8:: in `size` bytes (at least 4), zero-padded.
enc::Binary v6_2001_db8(std::size_t size) {
  // Bytes after the first four stay zero, which is what the key and stored-address checks expect.
  enc::Binary out(size, 0);
  const uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8};
  std::copy(std::begin(prefix), std::end(prefix), out.begin());
  return out;
}

// The hops go into a FlatSet, so the order given here does not decide the stored order; the
// expected @000, @001 entries follow the set's order.
routes::Route route(enc::IPPrefixType prefix, std::vector<routes::CompositeNextHopWithMetric> hops,
                    enc::RouteType type = enc::RouteType::NORTHPREFIX) {
  return {std::move(prefix), type, FlatSet<routes::CompositeNextHopWithMetric>(hops.begin(), hops.end())};
}

// The in-memory route and next hops carry other field numbers than the
// stored ones: the generic calls must not accept them.
template <class T>
concept GenericWrite = requires(RedisConnection& c, const T& v) {
  // Each concept holds only if the call compiles for T; nothing is run, so the key, value and
  // stamp only give the call its argument types.
  write_to_redis(c, std::string_view("k"), v, uint64_t{1});
};
template <class T>
concept GenericRead = requires(RedisConnection& c) { read_from_redis<T>(c, std::string_view("k")); };
template <class T>
concept GenericDelete = requires(RedisConnection& c) { delete_from_redis<T>(c, std::string_view("k")); };
template <class T>
constexpr bool generic_calls_refused = !GenericWrite<T> && !GenericRead<T> && !GenericDelete<T>;

// Compile-time checks that the in-memory route types fail all three concepts, so the tests write
// them through the dedicated calls used in the fixture.
static_assert(generic_calls_refused<routes::Route>);
static_assert(generic_calls_refused<routes::CompositeNextHop>);
static_assert(generic_calls_refused<routes::CompositeNextHopWithMetric>);
static_assert(generic_calls_refused<routes::LinkIDSet>);
// Their stored counterparts and the prefix type must pass the generic calls.
static_assert(GenericWrite<StoredRoute> && GenericRead<StoredRoute> && GenericDelete<StoredRoute>);
static_assert(GenericWrite<StoredCompositeNextHop> && GenericRead<StoredLinkIDSet> && GenericDelete<enc::IPPrefixType>);

// Adds typed write helpers that fail the test on error, and builds the expected command blocks for
// an IP prefix subtree.
class RedisRouteLayoutTest : public rift_test::RedisLayoutTest {
 protected:
  void write(const std::string& key, const routes::Route& r, Expiry e = std::nullopt) {
    // No expiry given here means the default one, which the checks below expect on every key.
    auto res = r.write_to_redis(*conn, key, T, e);
    ASSERT_TRUE(res.ok()) << res.error().display();
  }
  void write(const std::string& key, const routes::CompositeNextHop& n, Expiry e = std::nullopt) {
    auto res = write_nexthop_to_redis(*conn, key, n, T, e);
    ASSERT_TRUE(res.ok()) << res.error().display();
  }
  // The caller passes K:ID001 as u, so the address and length leaves land at K:ID001:ID001:ID001
  // and K:ID001:ID001:ID002, followed by the variant leaf.
  Lines prefix_blocks(const Blocks& b, const std::string& u, const std::string& address, const std::string& len) {
    return cat({b.own(u), b.own(u + ":ID001"), b.leaf(u + ":ID001:ID001", address), b.leaf(u + ":ID001:ID002", len),
                b.enum_leaf(u + ":VARIANT", "1")});
  }
};

// The IPv4 route of the stored layout: 8 + 2n transactions in order, the
// next hops in the route's order (metric, then id), ids from 2^63 negative.
TEST_F(RedisRouteLayoutTest, Ipv4RouteKeyTree) {
  // The metric-10 hop is given first, yet the expected commands put the metric-5 hop at @000.
  // 0x8000000000000001 as int64_t is -9223372036854775807; 0x80000001 stays positive, 2147483649.
  const auto r = route(v4(0xc0a80000, 16), {{10, 0x80000001}, {5, static_cast<int64_t>(0x8000000000000001)}});
  const std::string K = *route_key(r.prefix, "9#n");
  // The length appears in hex in the key: 16 becomes 10, while the address shows its raw bits.
  ASSERT_EQ(K, "9#nROUTE:c0a80000/10/");
  write(K, r);

  const Blocks b{TS, E};
  const Lines sent = commands();
  EXPECT_EQ(sent, cat({b.own(K), prefix_blocks(b, K + ":ID001", "-1062731776", "16"), b.enum_leaf(K + ":ID002", "6"),
                       b.sized(K + ":ID004", ":ARRAYSIZE", 2), b.leaf(K + ":ID004:@000:ID002", "5"),
                       b.leaf(K + ":ID004:@000:ID004", "-9223372036854775807"), b.leaf(K + ":ID004:@001:ID002", "10"),
                       b.leaf(K + ":ID004:@001:ID004", "2147483649")}));
  // Two hops: 8 + 2 * 2 = 12 MULTI blocks, one per transaction.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "MULTI"), 8 + 2 * 2);

  const auto stored = rift_test::dump(*conn);
  std::map<std::string, std::string> values;
  for (const auto& [k, s] : stored) {
    values.emplace(k, s.value);
    // Every key, parents included, carries nearly the full default expiry; 1000 seconds of slack
    // covers the time the test takes.
    EXPECT_GT(s.ttl, 31535000) << k;
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {K, TS},
                        {K + ":ID001", TS},
                        {K + ":ID001:ID001", TS},
                        {K + ":ID001:ID001:ID001", "-1062731776"},
                        {K + ":ID001:ID001:ID002", "16"},
                        {K + ":ID001:VARIANT", "1"},
                        {K + ":ID002", "6"},
                        {K + ":ID004", TS},
                        {K + ":ID004:ARRAYSIZE", "2"},
                        {K + ":ID004:@000:ID002", "5"},
                        {K + ":ID004:@000:ID004", "-9223372036854775807"},
                        {K + ":ID004:@001:ID002", "10"},
                        {K + ":ID004:@001:ID004", "2147483649"},
                    }));
  // The read returns the stored form, so it is compared with StoredRoute::from of the written
  // route.
  auto back = read_from_redis<StoredRoute>(*conn, K);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, StoredRoute::from(r));
}

// Shapes of routes and next hops, one table: what each stores under its
// key, and that nothing else is stored.
TEST_F(RedisRouteLayoutTest, StoredShapes) {
  // Id 2147483649 is beyond int32_t and is expected back unchanged as 2147483649.
  routes::CompositeNextHop nexthop{2147483649, {}};
  // System 300 is inserted before 5 but expected at @001: the map is laid out by key. Its links
  // are expected sorted, as {-2 4097}.
  nexthop.links_per_system.insert_or_assign(300, routes::LinkIDSet{{4097, -2}});
  // An empty link set leaves no :ID002 key under its entry, as the expected map shows.
  nexthop.links_per_system.insert_or_assign(5, routes::LinkIDSet{});
  const auto host = route(enc::IPPrefixType::v6(v6_2001_db8(16), -128), {{1, 7}}, enc::RouteType::SOUTHPREFIX);
  // Expected stored address: the 16 raw bytes, 2001:db8 and twelve zero bytes, between square
  // brackets.
  const std::string host_address = std::string("[") + "\x20\x01\x0d\xb8" + std::string(12, '\0') + "]";

  struct Case {
    std::string name;
    std::function<void()> write;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"IPv6 host route",
       [&] { write("R", host); },
       {{"R", TS},
        {"R:ID001", TS},
        {"R:ID001:ID002", TS},
        {"R:ID001:ID002:ID001", host_address},
        {"R:ID001:ID002:ID002", "-128"},
        {"R:ID001:VARIANT", "2"},
        {"R:ID002", "7"},
        {"R:ID004", TS},
        {"R:ID004:ARRAYSIZE", "1"},
        {"R:ID004:@000:ID002", "1"},
        {"R:ID004:@000:ID004", "7"}}},
      {"route without next hops",
       [&] { write("R", route(v4(0x0a010000, 16), {}, enc::RouteType::DISCARD)); },
       {{"R", TS},
        {"R:ID001", TS},
        {"R:ID001:ID001", TS},
        {"R:ID001:ID001:ID001", "167837696"},
        {"R:ID001:ID001:ID002", "16"},
        {"R:ID001:VARIANT", "1"},
        {"R:ID002", "2"},
        {"R:ID004", TS},
        {"R:ID004:ARRAYSIZE", "0"}}},
      {"composite next hop, one system without links",
       [&] { write("N", nexthop); },
       {{"N", TS},
        {"N:ID001", "2147483649"},
        {"N:ID003", TS},
        {"N:ID003:MAPSIZE", "2"},
        {"N:ID003:@000:0", "5"},
        {"N:ID003:@000:1", TS},
        {"N:ID003:@001:0", "300"},
        {"N:ID003:@001:1", TS},
        {"N:ID003:@001:1:ID002", "{-2 4097}"}}},
      {"composite next hop without systems",
       [&] { write("N", routes::CompositeNextHop{9, {}}); },
       {{"N", TS}, {"N:ID001", "9"}, {"N:ID003", TS}, {"N:ID003:MAPSIZE", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty database, so the dump holds only that case's keys.
    flush();
    c.write();
    // Comparing the whole dump also proves that no key beyond those listed is written.
    EXPECT_EQ(rift_test::dump_values(*conn), c.want);
  }

  flush();
  (void)commands();
  write("N", nexthop);
  const Lines sent = commands();
  // Two systems: 3 + 3 * 2 = 9 transactions.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "MULTI"), 3 + 3 * 2);
  auto back = read_from_redis<StoredCompositeNextHop>(*conn, "N");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, StoredCompositeNextHop::from(nexthop));
}

// Deletes remove the whole tree and always succeed: with a stored size,
// without one, and when nothing is stored.
TEST_F(RedisRouteLayoutTest, Deletes) {
  // Two hops store ARRAYSIZE 2, so the delete reaches @000 and @001.
  const auto ipv4 = route(v4(0xc0a80000, 16), {{1, 2}, {3, 4}});
  routes::CompositeNextHop nexthop{77, {}};
  nexthop.links_per_system.insert_or_assign(1, routes::LinkIDSet{{4096}});
  nexthop.links_per_system.insert_or_assign(2, routes::LinkIDSet{});
  // An IPv4 route's delete also sends DEL for the IPv6 branch ID001:ID002 and its leaves, whatever
  // address family was stored.
  const Lines prefix_deletes = {"DEL R:ID001",         "DEL R:ID001:VARIANT", "DEL R:ID001:ID001",
                                "DEL R:ID001:ID001:ID001", "DEL R:ID001:ID001:ID002", "DEL R:ID001:ID002",
                                "DEL R:ID001:ID002:ID001", "DEL R:ID001:ID002:ID002"};

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<RedisResult<void>(RedisConnection&)> remove;
    Lines want;
    std::map<std::string, std::string> left;
  };
  auto del_route = [](RedisConnection& c) { return delete_route_from_redis(c, "R"); };
  auto del_nexthop = [](RedisConnection& c) { return delete_nexthop_from_redis(c, "N"); };
  const Case cases[] = {
      {"IPv4 route, IPv6 record deleted too",
       [&] { write("R", ipv4); },
       del_route,
       cat({{"DEL R"}, prefix_deletes,
            {"DEL R:ID002", "DEL R:ID004", "GET R:ID004:ARRAYSIZE", "DEL R:ID004:ARRAYSIZE", "DEL R:ID004:@000",
             "DEL R:ID004:@000:ID002", "DEL R:ID004:@000:ID004", "DEL R:ID004:@001", "DEL R:ID004:@001:ID002",
             "DEL R:ID004:@001:ID004"}}),
       {}},
      {"route without a stored next-hop count",
       [&] {
         write("R", ipv4);
         // With the count gone, the delete sends DEL for the count key and stops, so the four hop
         // leaves stay.
         del("R:ID004:ARRAYSIZE");
       },
       del_route,
       cat({{"DEL R"}, prefix_deletes, {"DEL R:ID002", "DEL R:ID004", "GET R:ID004:ARRAYSIZE", "DEL R:ID004:ARRAYSIZE"}}),
       {{"R:ID004:@000:ID002", "1"}, {"R:ID004:@000:ID004", "2"}, {"R:ID004:@001:ID002", "3"},
        {"R:ID004:@001:ID004", "4"}}},
      {"absent route", [] {}, del_route,
       cat({{"DEL R"}, prefix_deletes, {"DEL R:ID002", "DEL R:ID004", "GET R:ID004:ARRAYSIZE", "DEL R:ID004:ARRAYSIZE"}}),
       {}},
      {"composite next hop",
       [&] { write("N", nexthop); },
       del_nexthop,
       {"DEL N", "DEL N:ID001", "DEL N:ID003", "GET N:ID003:MAPSIZE", "DEL N:ID003:MAPSIZE", "DEL N:ID003:@000:0",
        "DEL N:ID003:@000:1", "DEL N:ID003:@000:1:ID002", "DEL N:ID003:@001:0", "DEL N:ID003:@001:1",
        "DEL N:ID003:@001:1:ID002"},
       {}},
      {"composite next hop without a stored system count",
       [&] {
         write("N", nexthop);
         del("N:ID003:MAPSIZE");
       },
       del_nexthop,
       {"DEL N", "DEL N:ID001", "DEL N:ID003", "GET N:ID003:MAPSIZE", "DEL N:ID003:MAPSIZE"},
       {{"N:ID003:@000:0", "1"}, {"N:ID003:@000:1", TS}, {"N:ID003:@000:1:ID002", "{4096}"}, {"N:ID003:@001:0", "2"},
        {"N:ID003:@001:1", TS}}},
      {"next hop whose system count is unreadable",
       [&] {
         write("N", nexthop);
         // Replaces the count with a set. Redis refuses GET on a set, so the expected list ends at
         // that GET, yet the delete still succeeds and the set and elements stay.
         ASSERT_TRUE(conn->command({"DEL", "N:ID003:MAPSIZE"}).ok());
         ASSERT_TRUE(conn->command({"SADD", "N:ID003:MAPSIZE", "2"}).ok());
       },
       del_nexthop,
       {"DEL N", "DEL N:ID001", "DEL N:ID003", "GET N:ID003:MAPSIZE"},
       {{"N:ID003:MAPSIZE", "{2}"}, {"N:ID003:@000:0", "1"}, {"N:ID003:@000:1", TS},
        {"N:ID003:@000:1:ID002", "{4096}"}, {"N:ID003:@001:0", "2"}, {"N:ID003:@001:1", TS}}},
      {"absent composite next hop", [] {}, del_nexthop,
       {"DEL N", "DEL N:ID001", "DEL N:ID003", "GET N:ID003:MAPSIZE", "DEL N:ID003:MAPSIZE"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flush();
    c.setup();
    (void)commands();
    auto r = c.remove(*conn);
    // Every case must succeed, the absent ones included.
    EXPECT_TRUE(r.ok()) << r.error().display();
    // Only the count is read with GET; parents and leaves are deleted without reading them first.
    EXPECT_EQ(commands(), c.want);
    EXPECT_EQ(rift_test::dump_values(*conn), c.left);
  }
}

// A rewrite with fewer next hops or systems keeps the former higher
// elements, and one in the other address family the former record.
TEST_F(RedisRouteLayoutTest, RewritesLeaveFormerParts) {
  // Three IPv4 hops, then one IPv6 hop under the same key.
  write("R", route(v4(0x0a000000, 8), {{1, 1}, {2, 2}, {3, 3}}));
  write("R", route(enc::IPPrefixType::v6(v6_2001_db8(16), 64), {{9, 9}}));
  // The count now says 1, yet @002 from the first write remains, as does the IPv4 address next to
  // the new variant 2.
  EXPECT_EQ(get("R:ID004:ARRAYSIZE"), "1");
  EXPECT_EQ(get("R:ID004:@002:ID004"), "3");
  EXPECT_EQ(get("R:ID001:VARIANT"), "2");
  // 167772160 is 0x0a000000 read as int32_t.
  EXPECT_EQ(get("R:ID001:ID001:ID001"), "167772160");
  // The delete reads count 1 and reaches @000 only, so the leaves of the former @001 and @002
  // stay.
  ASSERT_TRUE(delete_route_from_redis(*conn, "R").ok());
  // The delete follows the current count: only the former third hop stays.
  EXPECT_EQ(rift_test::dump_values(*conn),
            (std::map<std::string, std::string>{{"R:ID004:@001:ID002", "2"}, {"R:ID004:@001:ID004", "2"},
                                                {"R:ID004:@002:ID002", "3"}, {"R:ID004:@002:ID004", "3"}}));
}

// An IPv6 address longer than 16 bytes gets no key; up to 16 bytes, the
// address is zero-filled to 16.
TEST_F(RedisRouteLayoutTest, OverlongIpv6AddressHasNoKey) {
  struct Case {
    std::size_t bytes;
    // nullopt when route_key must refuse the prefix.
    std::optional<std::string> key;
  };
  // 4 and 16 bytes give the same key: the address is written as 32 hex digits, and the length 64
  // as 40.
  const Case cases[] = {
      {4, "9#nROUTE:20010db8000000000000000000000000/40/"},
      {16, "9#nROUTE:20010db8000000000000000000000000/40/"},
      {17, std::nullopt},
      {64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(route_key(enc::IPPrefixType::v6(v6_2001_db8(c.bytes), 64), "9#n"), c.key);
  }
}

}  // namespace

}  // namespace redis_route_layout_test
