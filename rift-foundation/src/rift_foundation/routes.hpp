// Routes and composite next hops: route types and their preference, the RIB's
// per-prefix route slots, numbered next-hop sets shared by many prefixes, and
// the handles by which threads share lock-protected objects.
#pragma once

#include <concepts>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/redis_error.hpp"
#include "rift_foundation/thrift/record.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_foundation::models::redispublisher {
class RedisConnection;
}

namespace rift_foundation::routes {

namespace encoding = models::encoding;
using encoding::RouteType;
using rift_extended_structures::uniqueid::UniqueSystemID;

// ---- route types -----------------------------------------------------------

// "cannot convert enum constant 10 to RouteType" for numbers outside 0 to 9.
thrift::CodecResult<RouteType> route_type_from_i32(int32_t value);

// The route type of prefixes learnt from a prefix TIE: SOUTHPREFIX,
// SOUTHPGPPREFIX, NORTHPREFIX or NORTHPGPPREFIX. Any other pair is fatal.
RouteType route_type_from_prefix_tie(ties::CompassDirection direction, encoding::TIETypeType tietype);

// A route type held in a component's own state.
struct InternalRouteType {
  RouteType value = RouteType::ILLEGAL;

  const RouteType& operator*() const { return value; }
  // InternalRouteType(SOUTHPREFIX)
  std::string to_string() const;
  friend bool operator==(const InternalRouteType&, const InternalRouteType&) = default;
};

// Visits the real route types in order of preference, DISCARD to
// TRANSITIVESOUTHPREFIX, then none.
class RouteTypeIterator {
 public:
  static RouteTypeIterator start() { return RouteTypeIterator(); }
  std::optional<RouteType> next();

 private:
  RouteType cursor_ = RouteType::ROUTETYPEMINVALUE;
};

// ---- metrics -----------------------------------------------------------------

// The largest metric a route carries; sums stop here instead of wrapping.
inline constexpr uint32_t MAX_METRIC = 2147483647;

uint32_t saturating_metric_add(uint32_t a, uint32_t b);
// A total metric as a route's signed metric, at most MAX_METRIC.
int32_t metric_from_total(uint32_t total);

// ---- composite next hops -------------------------------------------------------

// The local links over which one neighbouring system is reached.
struct LinkIDSet {
  FlatSet<int32_t> links;

  static constexpr std::string_view thrift_name = "LinkIDSet";
  static constexpr auto thrift_fields() { return std::tuple{thrift::field<1>("links", &LinkIDSet::links)}; }
  friend bool operator==(const LinkIDSet&, const LinkIDSet&) = default;
};

// The registry's form of a composite next hop: per neighbouring system, the
// distance it is reached at and its links. Immutable once built and shared.
struct LinksPerSystemWithDistance {
  FlatMap<int64_t, std::pair<uint32_t, LinkIDSet>> systems;

  std::size_t hash() const;
  // LinksPerSystemWithDistance({1001: (10, LinkIDSet { links: {4096} })})
  std::string to_string() const;
  friend bool operator==(const LinksPerSystemWithDistance&, const LinksPerSystemWithDistance&) = default;
};
using SharedLinksPerSystem = std::shared_ptr<const LinksPerSystemWithDistance>;

// One closure next hop to build a composite next hop from.
struct NextHopRecord {
  int64_t system;
  uint32_t distance;
  std::vector<int32_t> links;
};

// The exported form of a numbered composite next hop.
struct CompositeNextHop {
  int64_t id{};
  FlatMap<int64_t, LinkIDSet> links_per_system;

  // Merges the links of records for one system; a system reached at two
  // distances is a broken invariant and fatal.
  static SharedLinksPerSystem links_per_system_from(std::vector<NextHopRecord> records);

  static constexpr std::string_view thrift_name = "CompositeNextHop";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("id", &CompositeNextHop::id),
                      thrift::field<2>("links_per_system", &CompositeNextHop::links_per_system)};
  }
  friend bool operator==(const CompositeNextHop&, const CompositeNextHop&) = default;
};

// Ordered by metric, then number.
struct CompositeNextHopWithMetric {
  int32_t metric{};
  int64_t id{};

  static CompositeNextHopWithMetric from_total(uint32_t total_metric, int64_t id) {
    return {metric_from_total(total_metric), id};
  }

  static constexpr std::string_view thrift_name = "CompositeNextHopWithMetric";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("metric", &CompositeNextHopWithMetric::metric),
                      thrift::field<2>("id", &CompositeNextHopWithMetric::id)};
  }
  friend auto operator<=>(const CompositeNextHopWithMetric&, const CompositeNextHopWithMetric&) = default;
};

// Per composite next-hop number, the total metric of the path through it.
struct CompositeNextHopsWithTotalMetrics {
  std::unordered_map<int64_t, uint32_t> metrics;

  // CompositeNextHopsWithTotalMetrics({2147483648: 20})
  std::string to_string() const;
  friend bool operator==(const CompositeNextHopsWithTotalMetrics&, const CompositeNextHopsWithTotalMetrics&) = default;
};

struct Route {
  encoding::IPPrefixType prefix;
  RouteType type_ = RouteType::ILLEGAL;
  FlatSet<CompositeNextHopWithMetric> nexthops;

  // Writes the route under `key` in its stored layout (route_layout.hpp);
  // no expiry means the default one.
  models::redispublisher::RedisResult<void> write_to_redis(models::redispublisher::RedisConnection& conn,
                                                           std::string_view key, uint64_t stamp,
                                                           std::optional<uint64_t> expiry = std::nullopt) const;

  static constexpr std::string_view thrift_name = "Route";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("prefix", &Route::prefix), thrift::field<2>("type_", &Route::type_),
                      thrift::field<3>("nexthops", &Route::nexthops)};
  }
  friend bool operator==(const Route&, const Route&) = default;
};

// The RIB's route entries of one prefix: one optional slot per route type.
class RouteTypeTables {
 public:
  using Slot = std::optional<CompositeNextHopsWithTotalMetrics>;

  // ILLEGAL and ROUTETYPEMAXVALUE have no slot: fatal.
  const Slot& index(RouteType type) const;
  Slot& index_mut(RouteType type);
  // The most preferred filled slot, DISCARD first; ROUTETYPEMINVALUE is never
  // visited. A slot holding an empty map counts as filled.
  std::optional<std::pair<RouteType, const CompositeNextHopsWithTotalMetrics*>> first_non_empty() const;
  // The route the RIB exports for the prefix, or none when no slot is filled.
  std::optional<Route> export_route(const encoding::IPPrefixType& prefix) const;

 private:
  std::array<Slot, 9> slots_{};
};

// Numbers each distinct composite next hop. Equal contents share one number
// while it stays bound; numbers come from the process-wide system identifier
// counter and are never reused.
class CompositeNextHopRegistry {
 public:
  using ById = std::unordered_map<int64_t, SharedLinksPerSystem>;
  // The id table: the bound numbers with their contents.
  struct IdTable {
    ById nexthops_by_id;
    std::unordered_set<int64_t> ids;
  };

  int64_t get_or_insert(SharedLinksPerSystem content);
  // Binds the number to the content. The content is then known under this
  // number; an earlier content of the number forgets it.
  void replace(int64_t id, SharedLinksPerSystem content);
  void remove(int64_t id);
  std::size_t len() const { return table_.nexthops_by_id.size(); }
  SharedLinksPerSystem get(int64_t id) const;
  std::optional<CompositeNextHop> composite_next_hop(int64_t id) const;
  IdTable clone_table() const { return table_; }
  const ById& nexthops_by_id() const { return table_.nexthops_by_id; }

 private:
  struct ContentHash {
    std::size_t operator()(const SharedLinksPerSystem& v) const { return v->hash(); }
  };
  struct ContentEq {
    bool operator()(const SharedLinksPerSystem& a, const SharedLinksPerSystem& b) const { return *a == *b; }
  };
  void forget_reverse(const SharedLinksPerSystem& content, int64_t id);

  IdTable table_;
  // Every number bound to a content; the last one is the content's name.
  // Usually one; more only while the RIB re-binds contents.
  std::unordered_map<SharedLinksPerSystem, std::vector<int64_t>, ContentHash, ContentEq> id_by_nexthops_;
};

// ---- shared object handles -----------------------------------------------------

template <class T>
class WeakAsyncObjectRef;

// A lock-protected object shared between threads, with an identifier for the
// life of the process. Copies share the object.
template <class T>
class AsyncObjectRef {
 public:
  // Shares an object under a fresh identifier.
  static AsyncObjectRef create(T object) {
    return AsyncObjectRef(UniqueSystemID::next(), std::make_shared<ties::Locked<T>>(std::move(object)));
  }
  // Shares an object that carries its own identifier (an interface): the
  // handle is known by that identifier.
  static AsyncObjectRef from(T object)
    requires requires(const T& o) {
      { o.id() } -> std::same_as<UniqueSystemID>;
    }
  {
    const UniqueSystemID id = object.id();
    return AsyncObjectRef(id, std::make_shared<ties::Locked<T>>(std::move(object)));
  }

  UniqueSystemID id() const { return id_; }
  // Runs `f` on the object under its lock.
  template <class F>
  decltype(auto) with(F&& f) const {
    return object_->with(std::forward<F>(f));
  }
  WeakAsyncObjectRef<T> downgrade() const { return WeakAsyncObjectRef<T>(id_, object_); }

  // AsyncObjectRef { id: S80000000, object: Mutex { data: ... } }
  std::string to_string() const {
    std::string data = "<locked>";
    object_->try_with([&](const T& v) { data = fmt::format("{}", v); });
    return fmt::format("AsyncObjectRef {{ id: {}, object: Mutex {{ data: {} }} }}", id_.to_string(), data);
  }

 private:
  friend class WeakAsyncObjectRef<T>;
  AsyncObjectRef(UniqueSystemID id, std::shared_ptr<ties::Locked<T>> object) : id_(id), object_(std::move(object)) {}
  UniqueSystemID id_;
  std::shared_ptr<ties::Locked<T>> object_;
};

// Names the same object without keeping it alive.
template <class T>
class WeakAsyncObjectRef {
 public:
  WeakAsyncObjectRef(UniqueSystemID id, std::weak_ptr<ties::Locked<T>> object) : id_(id), object_(std::move(object)) {}

  UniqueSystemID id() const { return id_; }
  // None once every strong handle is gone.
  std::optional<AsyncObjectRef<T>> upgrade() const {
    auto strong = object_.lock();
    if (!strong) return std::nullopt;
    return AsyncObjectRef<T>(id_, std::move(strong));
  }
  // WeakAsyncObjectRef { id: S80000000, object: (Weak) }
  std::string to_string() const {
    return fmt::format("WeakAsyncObjectRef {{ id: {}, object: (Weak) }}", id_.to_string());
  }

 private:
  UniqueSystemID id_;
  std::weak_ptr<ties::Locked<T>> object_;
};

}  // namespace rift_foundation::routes

template <class T>
  requires(std::is_same_v<T, rift_foundation::routes::InternalRouteType> ||
           std::is_same_v<T, rift_foundation::routes::CompositeNextHopsWithTotalMetrics> ||
           std::is_same_v<T, rift_foundation::routes::LinksPerSystemWithDistance>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <class T>
struct fmt::formatter<rift_foundation::routes::AsyncObjectRef<T>> : fmt::formatter<std::string_view> {
  auto format(const rift_foundation::routes::AsyncObjectRef<T>& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <class T>
struct fmt::formatter<rift_foundation::routes::WeakAsyncObjectRef<T>> : fmt::formatter<std::string_view> {
  auto format(const rift_foundation::routes::WeakAsyncObjectRef<T>& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
