// The statistics records (statistics schema 7.0) that the components fill,
// the state service hands out and the Redis publisher stores; written with
// the Thrift binary protocol and printed like every protocol-model record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::models::statistics {

using encoding::AddressFamilyType;
using encoding::RouteType;
using encoding::TIEID;
using encoding::TieDirectionType;
using encoding::TIETypeType;
using thrift::field;

// Only the major version goes into statistics_key_prefix, so changing it moves every statistics
// Redis key to a new prefix; the minor version does not appear in the key.
inline constexpr int16_t STATISTICS_MAJOR_VERSION = 7;
inline constexpr int16_t STATISTICS_MINOR_VERSION = 0;

// "7#": put before the Redis keys of statistics records.
const std::string& statistics_key_prefix();

// A wall-clock instant to the millisecond.
struct MilliSecsTimeStamp {
  // When filled by now(), this counts whole seconds since the system clock's epoch; a default
  // stamp holds secs 0 and msecs 0.
  int64_t secs = 0;
  // This holds milliseconds past secs; now() keeps it in 0..999 for instants after the epoch.
  int16_t msecs = 0;

  static MilliSecsTimeStamp now();

  static constexpr std::string_view thrift_name = "MilliSecsTimeStamp";
  // Each entry pairs a Thrift field id with the field's printed name and its member; the id, not
  // the entry's position, identifies the field on the wire.
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("secs", &MilliSecsTimeStamp::secs), field<2>("msecs", &MilliSecsTimeStamp::msecs)};
  }
  // The defaulted equality compares members in declaration order, so two stamps are equal only
  // when both secs and msecs match.
  friend bool operator==(const MilliSecsTimeStamp&, const MilliSecsTimeStamp&) = default;
};

// These counters are held per address family inside RoutingTableStatistics::per_af_statistics, and
// each one starts at zero.
struct AFRoutingTableStatistics {
  int64_t currentprefixes = 0;
  int64_t prefixdeletes = 0;
  int64_t prefixaddchange = 0;

  static constexpr std::string_view thrift_name = "AFRoutingTableStatistics";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("currentprefixes", &AFRoutingTableStatistics::currentprefixes),
                      field<2>("prefixdeletes", &AFRoutingTableStatistics::prefixdeletes),
                      field<3>("prefixaddchange", &AFRoutingTableStatistics::prefixaddchange)};
  }
  friend bool operator==(const AFRoutingTableStatistics&, const AFRoutingTableStatistics&) = default;
};

struct RoutingTableStatistics {
  int64_t currentnexthops = 0;
  int64_t nexthopdeletes = 0;
  int64_t nexthopaddchange = 0;
  // This is keyed by address family; under the defaulted equality, a family with no entry is not
  // equal to a family whose entry holds all zeros.
  FlatMap<AddressFamilyType, AFRoutingTableStatistics> per_af_statistics;
  int64_t transactions = 0;
  // The three last_transaction fields are separate optionals, so the type does not force them to
  // be set or cleared together.
  std::optional<MilliSecsTimeStamp> last_transaction;
  std::optional<int64_t> last_transaction_total_diffs;
  std::optional<RouteType> last_transaction_type;

  static constexpr std::string_view thrift_name = "RoutingTableStatistics";
  static constexpr auto thrift_fields() {
    using R = RoutingTableStatistics;
    // Field ids jump from 5 to 11; since fields are matched by id, the gap has to stay and any new
    // field needs an id not used here.
    return std::tuple{field<1>("currentnexthops", &R::currentnexthops),
                      field<2>("nexthopdeletes", &R::nexthopdeletes),
                      field<3>("nexthopaddchange", &R::nexthopaddchange),
                      field<4>("per_af_statistics", &R::per_af_statistics),
                      field<5>("transactions", &R::transactions),
                      field<11>("last_transaction", &R::last_transaction),
                      field<12>("last_transaction_total_diffs", &R::last_transaction_total_diffs),
                      field<13>("last_transaction_type", &R::last_transaction_type)};
  }
  friend bool operator==(const RoutingTableStatistics&, const RoutingTableStatistics&) = default;
};

// Twelve plain counters start at zero, followed by optional last-seen TIE ids and stamps.
struct FloodingStatistics {
  int64_t ties_received = 0;
  int64_t ties_sent = 0;
  int64_t ties_requested_from_neighbor = 0;
  int64_t ties_neighbor_requested = 0;
  int64_t ties_same_or_older_received = 0;
  int64_t ties_retransmitted = 0;
  int64_t ties_flood_reduced = 0;
  int64_t ties_own_received = 0;
  int64_t tides_sent = 0;
  int64_t tides_received = 0;
  int64_t tires_sent = 0;
  int64_t tires_received = 0;
  // Each TIE id and the stamp beside it are independent optionals, so nothing in the type ties one
  // being set to the other.
  std::optional<TIEID> last_tie_received;
  std::optional<MilliSecsTimeStamp> last_tie_reception;
  std::optional<TIEID> last_newer_tie_received;
  std::optional<MilliSecsTimeStamp> last_newer_tie_reception;
  std::optional<TIEID> last_tie_sent;
  std::optional<MilliSecsTimeStamp> last_tie_transmission;
  std::optional<int64_t> retransmissions_pending;

  static constexpr std::string_view thrift_name = "FloodingStatistics";
  static constexpr auto thrift_fields() {
    using R = FloodingStatistics;
    // Ids run from 1 to 19 without gaps, in declaration order.
    return std::tuple{field<1>("ties_received", &R::ties_received),
                      field<2>("ties_sent", &R::ties_sent),
                      field<3>("ties_requested_from_neighbor", &R::ties_requested_from_neighbor),
                      field<4>("ties_neighbor_requested", &R::ties_neighbor_requested),
                      field<5>("ties_same_or_older_received", &R::ties_same_or_older_received),
                      field<6>("ties_retransmitted", &R::ties_retransmitted),
                      field<7>("ties_flood_reduced", &R::ties_flood_reduced),
                      field<8>("ties_own_received", &R::ties_own_received),
                      field<9>("tides_sent", &R::tides_sent),
                      field<10>("tides_received", &R::tides_received),
                      field<11>("tires_sent", &R::tires_sent),
                      field<12>("tires_received", &R::tires_received),
                      field<13>("last_tie_received", &R::last_tie_received),
                      field<14>("last_tie_reception", &R::last_tie_reception),
                      field<15>("last_newer_tie_received", &R::last_newer_tie_received),
                      field<16>("last_newer_tie_reception", &R::last_newer_tie_reception),
                      field<17>("last_tie_sent", &R::last_tie_sent),
                      field<18>("last_tie_transmission", &R::last_tie_transmission),
                      field<19>("retransmissions_pending", &R::retransmissions_pending)};
  }
  friend bool operator==(const FloodingStatistics&, const FloodingStatistics&) = default;
};

// These are per-peer counters and levels; the levels are optional, while the counters and the
// up/down stamp are always present.
struct LIEStatistics {
  int64_t three_way_ups = 0;
  int64_t three_way_downs = 0;
  // This stamp is not optional, so a fresh record carries secs 0 and msecs 0 here rather than no
  // value.
  MilliSecsTimeStamp last_up_down_timestamp;
  int64_t lies_transmitted = 0;
  int64_t lies_received = 0;
  int64_t corrupt_lies_received = 0;
  // The levels are int16 optionals, so a level that is not known stays distinguishable from level
  // 0.
  std::optional<int16_t> own_current_level;
  std::optional<int16_t> neighbor_current_level;
  int64_t own_level_changes = 0;
  int64_t neighbor_level_changes = 0;

  static constexpr std::string_view thrift_name = "LIEStatistics";
  static constexpr auto thrift_fields() {
    using R = LIEStatistics;
    return std::tuple{field<1>("three_way_ups", &R::three_way_ups),
                      field<2>("three_way_downs", &R::three_way_downs),
                      field<3>("last_up_down_timestamp", &R::last_up_down_timestamp),
                      field<4>("lies_transmitted", &R::lies_transmitted),
                      field<5>("lies_received", &R::lies_received),
                      field<6>("corrupt_lies_received", &R::corrupt_lies_received),
                      field<7>("own_current_level", &R::own_current_level),
                      field<8>("neighbor_current_level", &R::neighbor_current_level),
                      field<9>("own_level_changes", &R::own_level_changes),
                      field<10>("neighbor_level_changes", &R::neighbor_level_changes)};
  }
  friend bool operator==(const LIEStatistics&, const LIEStatistics&) = default;
};

// started and lies are always present here, while flooding may be absent.
struct PeerStatistics {
  MilliSecsTimeStamp started;
  std::optional<FloodingStatistics> flooding;
  LIEStatistics lies;

  static constexpr std::string_view thrift_name = "PeerStatistics";
  static constexpr auto thrift_fields() {
    // Ids 2 and 3 are unused; keep them free so that readers matching by id stay consistent.
    return std::tuple{field<1>("started", &PeerStatistics::started), field<4>("flooding", &PeerStatistics::flooding),
                      field<5>("lies", &PeerStatistics::lies)};
  }
  friend bool operator==(const PeerStatistics&, const PeerStatistics&) = default;
};

// This counts TIEs per TIE type; a type with no entry is absent rather than zero.
struct DatabaseStatistics {
  FlatMap<TIETypeType, int64_t> nr_of_ties;

  static constexpr std::string_view thrift_name = "DatabaseStatistics";
  static constexpr auto thrift_fields() { return std::tuple{field<1>("nr_of_ties", &DatabaseStatistics::nr_of_ties)}; }
  friend bool operator==(const DatabaseStatistics&, const DatabaseStatistics&) = default;
};

// These node-wide database counters pair with a per-direction breakdown in content.
struct DatabaseStatisticsMap {
  int64_t peers_up_in_three_way = 0;
  int64_t peers_up = 0;
  int64_t version_collisions = 0;
  FlatMap<TieDirectionType, DatabaseStatistics> content;
  std::optional<MilliSecsTimeStamp> last_peer_up_down_timestamp;
  std::optional<TIEID> last_newer_tie_received;
  std::optional<MilliSecsTimeStamp> last_newer_tie_reception;
  std::optional<MilliSecsTimeStamp> last_southbound_routes;

  static constexpr std::string_view thrift_name = "DatabaseStatisticsMap";
  static constexpr auto thrift_fields() {
    using R = DatabaseStatisticsMap;
    // Id 5 is skipped between content and last_peer_up_down_timestamp.
    return std::tuple{field<1>("peers_up_in_three_way", &R::peers_up_in_three_way),
                      field<2>("peers_up", &R::peers_up),
                      field<3>("version_collisions", &R::version_collisions),
                      field<4>("content", &R::content),
                      field<6>("last_peer_up_down_timestamp", &R::last_peer_up_down_timestamp),
                      field<7>("last_newer_tie_received", &R::last_newer_tie_received),
                      field<8>("last_newer_tie_reception", &R::last_newer_tie_reception),
                      field<9>("last_southbound_routes", &R::last_southbound_routes)};
  }
  friend bool operator==(const DatabaseStatisticsMap&, const DatabaseStatisticsMap&) = default;
};

// Five counters start at zero; the remaining three fields are optional.
struct SPFStatistics {
  int64_t spf_runs = 0;
  int64_t result_nodes_total = 0;
  int64_t result_prefixes_total = 0;
  int64_t result_delta_size_total = 0;
  int64_t holddown_waits = 0;
  std::optional<MilliSecsTimeStamp> last_spf_timestamp;
  std::optional<TIEID> last_spf_trigger_tie;
  std::optional<MilliSecsTimeStamp> last_spf_trigger_timestamp;

  static constexpr std::string_view thrift_name = "SPFStatistics";
  static constexpr auto thrift_fields() {
    using R = SPFStatistics;
    return std::tuple{field<1>("spf_runs", &R::spf_runs),
                      field<2>("result_nodes_total", &R::result_nodes_total),
                      field<3>("result_prefixes_total", &R::result_prefixes_total),
                      field<4>("result_delta_size_total", &R::result_delta_size_total),
                      field<5>("holddown_waits", &R::holddown_waits),
                      field<6>("last_spf_timestamp", &R::last_spf_timestamp),
                      field<7>("last_spf_trigger_tie", &R::last_spf_trigger_tie),
                      field<8>("last_spf_trigger_timestamp", &R::last_spf_trigger_timestamp)};
  }
  friend bool operator==(const SPFStatistics&, const SPFStatistics&) = default;
};

// This wraps a direction-keyed map of SPFStatistics in a record of its own, so the map is written
// as field 1 of it.
struct SPFStatisticsMap {
  FlatMap<TieDirectionType, SPFStatistics> content;

  static constexpr std::string_view thrift_name = "SPFStatisticsMap";
  static constexpr auto thrift_fields() { return std::tuple{field<1>("content", &SPFStatisticsMap::content)}; }
  friend bool operator==(const SPFStatisticsMap&, const SPFStatisticsMap&) = default;
};

// holddown_waits is declared last and takes id 7, after the optional fields 4 to 6.
struct SPOStatistics {
  int64_t runs = 0;
  int64_t deaggregated_prefixes_total = 0;
  int64_t current_deaggregated_prefixes = 0;
  std::optional<MilliSecsTimeStamp> last_computation_timestamp;
  std::optional<TIEID> last_trigger_tie;
  std::optional<MilliSecsTimeStamp> last_trigger_timestamp;
  int64_t holddown_waits = 0;

  static constexpr std::string_view thrift_name = "SPOStatistics";
  static constexpr auto thrift_fields() {
    using R = SPOStatistics;
    return std::tuple{field<1>("runs", &R::runs),
                      field<2>("deaggregated_prefixes_total", &R::deaggregated_prefixes_total),
                      field<3>("current_deaggregated_prefixes", &R::current_deaggregated_prefixes),
                      field<4>("last_computation_timestamp", &R::last_computation_timestamp),
                      field<5>("last_trigger_tie", &R::last_trigger_tie),
                      field<6>("last_trigger_timestamp", &R::last_trigger_timestamp),
                      field<7>("holddown_waits", &R::holddown_waits)};
  }
  friend bool operator==(const SPOStatistics&, const SPOStatistics&) = default;
};

// current_level and last_level are separate optionals, so either may be set without the other.
struct ZTPStatistics {
  std::optional<int16_t> current_level;
  std::optional<int16_t> last_level;
  std::optional<MilliSecsTimeStamp> last_level_change_timestamp;
  int64_t level_changes = 0;
  FlatSet<int64_t> hal_offers;
  std::optional<MilliSecsTimeStamp> last_hal_timestamp;

  static constexpr std::string_view thrift_name = "ZTPStatistics";
  static constexpr auto thrift_fields() {
    using R = ZTPStatistics;
    return std::tuple{field<1>("current_level", &R::current_level),
                      field<2>("last_level", &R::last_level),
                      field<3>("last_level_change_timestamp", &R::last_level_change_timestamp),
                      field<4>("level_changes", &R::level_changes),
                      field<5>("hal_offers", &R::hal_offers),
                      field<6>("last_hal_timestamp", &R::last_hal_timestamp)};
  }
  friend bool operator==(const ZTPStatistics&, const ZTPStatistics&) = default;
};

// started is always present, while the two request counters are optional, so an absent counter
// differs from a counter at zero.
struct NodeStatistics {
  MilliSecsTimeStamp started;
  std::optional<int64_t> service_requests;
  std::optional<int64_t> service_requests_failed;

  static constexpr std::string_view thrift_name = "NodeStatistics";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("started", &NodeStatistics::started),
                      field<2>("service_requests", &NodeStatistics::service_requests),
                      field<3>("service_requests_failed", &NodeStatistics::service_requests_failed)};
  }
  friend bool operator==(const NodeStatistics&, const NodeStatistics&) = default;
};

}  // namespace rift_foundation::models::statistics
