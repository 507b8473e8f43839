// How routes and composite next hops are kept in Redis. Their stored field
// numbers are not the model's, so each is written through a stored shape of
// its own whose field table gives the stored numbers; the generic encoding
// does the rest. Routes and next hops are written and deleted, never read
// back by the system.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::models::redispublisher {

// One next hop of a stored route: metric under 2, composite next-hop id under 4.
struct StoredNextHopWithMetric {
  int32_t metric{};
  int64_t id{};

  static constexpr auto redis_fields() {
    return std::tuple{thrift::field<2>("metric", &StoredNextHopWithMetric::metric),
                      thrift::field<4>("id", &StoredNextHopWithMetric::id)};
  }
  friend bool operator==(const StoredNextHopWithMetric&, const StoredNextHopWithMetric&) = default;
};

// A stored route: prefix under 1, route type under 2, next hops under 4 in
// the route's next-hop order.
struct StoredRoute {
  encoding::IPPrefixType prefix;
  encoding::RouteType type_ = encoding::RouteType::ILLEGAL;
  std::vector<StoredNextHopWithMetric> nexthops;

  static StoredRoute from(const routes::Route& route);

  static constexpr auto redis_fields() {
    return std::tuple{thrift::field<1>("prefix", &StoredRoute::prefix), thrift::field<2>("type_", &StoredRoute::type_),
                      thrift::field<4>("nexthops", &StoredRoute::nexthops)};
  }
  friend bool operator==(const StoredRoute&, const StoredRoute&) = default;
};

// The links towards one neighbouring system, as a Redis set under 2.
struct StoredLinkIDSet {
  FlatSet<int32_t> links;

  static constexpr auto redis_fields() { return std::tuple{thrift::field<2>("links", &StoredLinkIDSet::links)}; }
  friend bool operator==(const StoredLinkIDSet&, const StoredLinkIDSet&) = default;
};

// A stored composite next hop: id under 1, links per system under 3 in
// ascending system order.
struct StoredCompositeNextHop {
  int64_t id{};
  FlatMap<int64_t, StoredLinkIDSet> links_per_system;

  static StoredCompositeNextHop from(const routes::CompositeNextHop& nexthop);

  static constexpr auto redis_fields() {
    return std::tuple{thrift::field<1>("id", &StoredCompositeNextHop::id),
                      thrift::field<3>("links_per_system", &StoredCompositeNextHop::links_per_system)};
  }
  friend bool operator==(const StoredCompositeNextHop&, const StoredCompositeNextHop&) = default;
};

// The key comes from route_key of the route's prefix. Stops at the first
// failure; what was written before it stays.
RedisResult<void> write_route_to_redis(RedisConnection& conn, std::string_view key, const routes::Route& route,
                                       uint64_t stamp, Expiry expiry = std::nullopt);
// Removes every key a route's write produces; always succeeds.
RedisResult<void> delete_route_from_redis(RedisConnection& conn, std::string_view key);

// The key comes from nexthop_key of the next hop's id.
RedisResult<void> write_nexthop_to_redis(RedisConnection& conn, std::string_view key,
                                         const routes::CompositeNextHop& nexthop, uint64_t stamp,
                                         Expiry expiry = std::nullopt);
// Removes every key a next hop's write produces; always succeeds.
RedisResult<void> delete_nexthop_from_redis(RedisConnection& conn, std::string_view key);

}  // namespace rift_foundation::models::redispublisher
