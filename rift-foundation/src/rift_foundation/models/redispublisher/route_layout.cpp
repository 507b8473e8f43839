#include "rift_foundation/models/redispublisher/route_layout.hpp"

namespace rift_foundation::models::redispublisher {

StoredRoute StoredRoute::from(const routes::Route& route) {
  StoredRoute out{route.prefix, route.type_, {}};
  out.nexthops.reserve(route.nexthops.size());
  for (const auto& hop : route.nexthops) out.nexthops.push_back({hop.metric, hop.id});
  return out;
}

StoredCompositeNextHop StoredCompositeNextHop::from(const routes::CompositeNextHop& nexthop) {
  StoredCompositeNextHop out{nexthop.id, {}};
  for (const auto& [system, links] : nexthop.links_per_system)
    out.links_per_system.append_unsorted(system, StoredLinkIDSet{links.links});
  out.links_per_system.normalize();
  return out;
}

RedisResult<void> write_route_to_redis(RedisConnection& conn, std::string_view key, const routes::Route& route,
                                       uint64_t stamp, Expiry expiry) {
  return write_to_redis(conn, key, StoredRoute::from(route), stamp, expiry);
}

RedisResult<void> delete_route_from_redis(RedisConnection& conn, std::string_view key) {
  return delete_from_redis<StoredRoute>(conn, key);
}

RedisResult<void> write_nexthop_to_redis(RedisConnection& conn, std::string_view key,
                                         const routes::CompositeNextHop& nexthop, uint64_t stamp, Expiry expiry) {
  return write_to_redis(conn, key, StoredCompositeNextHop::from(nexthop), stamp, expiry);
}

RedisResult<void> delete_nexthop_from_redis(RedisConnection& conn, std::string_view key) {
  return delete_from_redis<StoredCompositeNextHop>(conn, key);
}

}  // namespace rift_foundation::models::redispublisher
