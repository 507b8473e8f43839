/*
 * Maps a prefix TIE's direction and type to a route type, walks route types in enum order,
 * saturates metrics, and gives each distinct set of per-system next-hop links a numeric id.
 * links_per_system_from merges next-hop records into a shared, immutable
 * LinksPerSystemWithDistance. CompositeNextHopRegistry keeps a forward map from id to content and
 * a reverse map from content to ids, and replace and remove keep the two in step. RouteTypeTables
 * holds one optional slot per route type, and export_route builds a Route from the first non-empty
 * slot in iteration order.
 */
#include "rift_foundation/routes.hpp"

#include "rift_foundation/models/redispublisher/route_layout.hpp"

#include <algorithm>

namespace rift_foundation::routes {

using encoding::TIETypeType;
using ties::CompassDirection;

namespace {
std::size_t mix(std::size_t h, uint64_t v) {
  // Folds the hash of v into h together with a constant and shifted copies of h, so the result
  // depends on the order in which values are mixed.
  return h ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
}  // namespace

thrift::CodecResult<RouteType> route_type_from_i32(int32_t value) { return thrift::enum_try_from<RouteType>(value); }

RouteType route_type_from_prefix_tie(CompassDirection direction, TIETypeType tietype) {
  if (direction == CompassDirection::South && tietype == TIETypeType::PREFIXTIETYPE) return RouteType::SOUTHPREFIX;
  if (direction == CompassDirection::South && tietype == TIETypeType::PGPREFIXTIETYPE) return RouteType::SOUTHPGPPREFIX;
  if (direction == CompassDirection::North && tietype == TIETypeType::PREFIXTIETYPE) return RouteType::NORTHPREFIX;
  if (direction == CompassDirection::North && tietype == TIETypeType::PGPREFIXTIETYPE) return RouteType::NORTHPGPPREFIX;
  // Any direction and TIE type pair other than the four above ends the process through fatal.
  ties::fatal("internal error: entered unreachable code");
}

std::string InternalRouteType::to_string() const {
  return fmt::format("InternalRouteType({})", thrift::enum_name(value));
}

std::optional<RouteType> RouteTypeIterator::next() {
  // The walk steps to the next enum value by number; a number with no enumerator ends the process,
  // so RouteType values must be contiguous up to ROUTETYPEMAXVALUE.
  auto n = route_type_from_i32(static_cast<int32_t>(cursor_) + 1);
  if (!n.ok()) ties::fatal(n.error().message());
  cursor_ = *n;
  // ROUTETYPEMAXVALUE ends the walk and is never returned.
  if (cursor_ == RouteType::ROUTETYPEMAXVALUE) return std::nullopt;
  return cursor_;
}

uint32_t saturating_metric_add(uint32_t a, uint32_t b) {
  // The sum is taken in 64 bits so the add cannot wrap; any sum above MAX_METRIC comes out as
  // MAX_METRIC, even one past 2^32.
  uint64_t sum = uint64_t{a} + b;
  return sum > MAX_METRIC ? MAX_METRIC : static_cast<uint32_t>(sum);
}

// A total above MAX_METRIC is reported as MAX_METRIC.
int32_t metric_from_total(uint32_t total) { return static_cast<int32_t>(std::min(total, MAX_METRIC)); }

std::size_t LinksPerSystemWithDistance::hash() const {
  // The hash is seeded with the system count, then mixes each system, its distance and every link
  // in map order, so the same contents in the same order give the same hash.
  std::size_t h = systems.size();
  for (const auto& [system, entry] : systems) {
    h = mix(h, static_cast<uint64_t>(system));
    h = mix(h, entry.first);
    for (int32_t link : entry.second.links) h = mix(h, static_cast<uint32_t>(link));
  }
  return h;
}

std::string LinksPerSystemWithDistance::to_string() const {
  std::string s = "LinksPerSystemWithDistance({";
  bool first = true;
  for (const auto& [system, entry] : systems) {
    if (!first) s += ", ";
    first = false;
    s += fmt::format("{}: ({}, {})", system, entry.first, thrift::to_debug_string(entry.second));
  }
  return s + "})";
}

// Records for the same system with the same distance have their links unioned; the same system
// with a different distance ends the process.
SharedLinksPerSystem CompositeNextHop::links_per_system_from(std::vector<NextHopRecord> records) {
  LinksPerSystemWithDistance out;
  for (auto& r : records) {
    LinkIDSet links{FlatSet<int32_t>(r.links.begin(), r.links.end())};
    auto* stored = out.systems.get(r.system);
    if (!stored) {
      out.systems.insert_or_assign(r.system, std::make_pair(r.distance, std::move(links)));
    } else if (stored->first == r.distance) {
      stored->second.links.insert(links.links.begin(), links.links.end());
    } else {
      ties::fatal("explicit panic");
    }
  }
  // The result is returned as shared const, so ids can share one content and the registry can key
  // on it without copying the contents.
  return std::make_shared<const LinksPerSystemWithDistance>(std::move(out));
}

models::redispublisher::RedisResult<void> Route::write_to_redis(models::redispublisher::RedisConnection& conn,
                                                                std::string_view key, uint64_t stamp,
                                                                std::optional<uint64_t> expiry) const {
  return models::redispublisher::write_route_to_redis(conn, key, *this, stamp, expiry);
}

std::string CompositeNextHopsWithTotalMetrics::to_string() const {
  std::string s = "CompositeNextHopsWithTotalMetrics({";
  bool first = true;
  for (const auto& [id, metric] : metrics) {
    if (!first) s += ", ";
    first = false;
    s += fmt::format("{}: {}", id, metric);
  }
  return s + "})";
}

namespace {
// ILLEGAL and ROUTETYPEMAXVALUE have no slot, so indexing with either ends the process; every
// other type indexes slots_ by its number.
std::size_t slot_of(RouteType type) {
  if (type == RouteType::ILLEGAL || type == RouteType::ROUTETYPEMAXVALUE)
    ties::fatal("assertion failed: index != RouteType::ILLEGAL && index != RouteType::ROUTETYPEMAXVALUE");
  return static_cast<std::size_t>(type);
}
}  // namespace

const RouteTypeTables::Slot& RouteTypeTables::index(RouteType type) const { return slots_[slot_of(type)]; }

RouteTypeTables::Slot& RouteTypeTables::index_mut(RouteType type) { return slots_[slot_of(type)]; }

std::optional<std::pair<RouteType, const CompositeNextHopsWithTotalMetrics*>> RouteTypeTables::first_non_empty()
    const {
  auto it = RouteTypeIterator::start();
  while (auto type = it.next()) {
    const auto& slot = slots_[static_cast<std::size_t>(*type)];
    if (slot) return std::make_pair(*type, &*slot);
  }
  return std::nullopt;
}

std::optional<Route> RouteTypeTables::export_route(const encoding::IPPrefixType& prefix) const {
  auto best = first_non_empty();
  if (!best) return std::nullopt;
  // Next hops are appended unsorted and normalized once at the end, rather than kept sorted on
  // each append.
  Route route{prefix, best->first, {}};
  route.nexthops.reserve(best->second->metrics.size());
  for (const auto& [id, total] : best->second->metrics)
    route.nexthops.append_unsorted(CompositeNextHopWithMetric::from_total(total, id));
  route.nexthops.normalize();
  return route;
}

int64_t CompositeNextHopRegistry::get_or_insert(SharedLinksPerSystem content) {
  // Content already registered returns the last id bound to it; otherwise a new id from
  // UniqueSystemID is bound in both directions.
  if (auto it = id_by_nexthops_.find(content); it != id_by_nexthops_.end()) return it->second.back();
  auto id = static_cast<int64_t>(UniqueSystemID::next().raw());
  table_.ids.insert(id);
  table_.nexthops_by_id.emplace(id, content);
  id_by_nexthops_.emplace(std::move(content), std::vector<int64_t>{id});
  return id;
}

void CompositeNextHopRegistry::forget_reverse(const SharedLinksPerSystem& content, int64_t id) {
  auto it = id_by_nexthops_.find(content);
  if (it == id_by_nexthops_.end()) return;
  // Only this id is dropped; the content's entry goes once no ids remain, so the reverse map never
  // holds an empty list.
  std::erase(it->second, id);
  if (it->second.empty()) id_by_nexthops_.erase(it);
}

void CompositeNextHopRegistry::replace(int64_t id, SharedLinksPerSystem content) {
  // The id's old content loses its reverse entry first, so that the id is listed under only one
  // content.
  if (auto bound = table_.nexthops_by_id.find(id); bound != table_.nexthops_by_id.end())
    forget_reverse(bound->second, id);
  table_.ids.insert(id);
  table_.nexthops_by_id.insert_or_assign(id, content);
  // operator[] creates an empty list for content not yet seen, and the id is then appended to it.
  auto& numbers = id_by_nexthops_[std::move(content)];
  numbers.push_back(id);
}

void CompositeNextHopRegistry::remove(int64_t id) {
  auto bound = table_.nexthops_by_id.find(id);
  if (bound == table_.nexthops_by_id.end()) return;
  forget_reverse(bound->second, id);
  table_.ids.erase(id);
  table_.nexthops_by_id.erase(bound);
}

SharedLinksPerSystem CompositeNextHopRegistry::get(int64_t id) const {
  auto it = table_.nexthops_by_id.find(id);
  // An unknown id gives a null pointer, which composite_next_hop turns into nullopt.
  return it == table_.nexthops_by_id.end() ? nullptr : it->second;
}

std::optional<CompositeNextHop> CompositeNextHopRegistry::composite_next_hop(int64_t id) const {
  auto content = get(id);
  if (!content) return std::nullopt;
  CompositeNextHop out{id, {}};
  out.links_per_system.reserve(content->systems.size());
  // Only each system's link set is copied across; the distances are dropped.
  for (const auto& [system, entry] : content->systems) out.links_per_system.append_unsorted(system, entry.second);
  out.links_per_system.normalize();
  return out;
}

}  // namespace rift_foundation::routes
