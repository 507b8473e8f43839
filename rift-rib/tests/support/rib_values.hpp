// Prefixes, next-hop sets and download deltas as SPF would send them, for
// the tests of the RIB machine, thread and Redis mirror.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rift_foundation/delta.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_rib/fsm.hpp"

namespace rift_test {

namespace rib_v {
namespace enc = rift_foundation::models::encoding;
namespace routes = rift_foundation::routes;
namespace delta = rift_foundation::delta;
using rift_rib::fsm::NextHopDeltas;
using rift_rib::fsm::PrefixDeltas;
}  // namespace rib_v

inline rib_v::enc::IPPrefixType v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int8_t len) {
  // Octets are packed most significant first: v4(192, 168, 1, 0, 24) gives 0xC0A80100, which the
  // cast to int32_t keeps bit for bit as a negative value.
  const uint32_t address = (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
  return rib_v::enc::IPPrefixType::v4(static_cast<int32_t>(address), len);
}

inline rib_v::enc::IPPrefixType v6(std::vector<uint8_t> address, int8_t len) {
  return rib_v::enc::IPPrefixType::v6(std::move(address), len);
}

// Next-hop id -> total metric.
inline rib_v::routes::CompositeNextHopsWithTotalMetrics hops(std::vector<std::pair<int64_t, uint32_t>> list) {
  rib_v::routes::CompositeNextHopsWithTotalMetrics out;
  // emplace keeps the first metric when an id appears twice.
  for (auto [id, metric] : list) out.metrics.emplace(id, metric);
  return out;
}

// The links towards neighbouring systems: (system, links).
inline rib_v::routes::SharedLinksPerSystem links(std::vector<std::pair<int64_t, std::vector<int32_t>>> list) {
  std::vector<rib_v::routes::NextHopRecord> records;
  // Each (system, links) pair becomes one NextHopRecord, and
  // CompositeNextHop::links_per_system_from builds the shared form from these records.
  for (auto& [system, ids] : list) records.push_back({system, 1, std::move(ids)});
  return rib_v::routes::CompositeNextHop::links_per_system_from(std::move(records));
}

// One prefix entry of a download delta; hops stays empty unless given.
struct PrefixChange {
  rib_v::enc::IPPrefixType prefix;
  rib_v::delta::DeltaType type;
  std::optional<rib_v::routes::CompositeNextHopsWithTotalMetrics> hops = std::nullopt;
};

inline rib_v::PrefixDeltas prefix_deltas(std::vector<PrefixChange> changes) {
  rib_v::PrefixDeltas out;
  // insert_or_assign means a later change to the same prefix replaces the earlier one.
  for (auto& c : changes) out.entries.insert_or_assign(c.prefix, rib_v::PrefixDeltas::Entry{c.type, std::move(c.hops)});
  return out;
}

// One next-hop entry of a download delta, keyed by id; links stays empty unless given.
struct NextHopChange {
  int64_t id;
  rib_v::delta::DeltaType type;
  std::optional<rib_v::routes::SharedLinksPerSystem> links = std::nullopt;
};

inline rib_v::NextHopDeltas nexthop_deltas(std::vector<NextHopChange> changes) {
  rib_v::NextHopDeltas out;
  // As with prefixes, the last change given for an id wins.
  for (auto& c : changes) out.entries.insert_or_assign(c.id, rib_v::NextHopDeltas::Entry{c.type, std::move(c.links)});
  return out;
}

// Short names for the three delta types the tests build.
inline constexpr auto ADDED = rib_v::delta::DeltaType::ElementAdded;
inline constexpr auto CHANGED = rib_v::delta::DeltaType::ValueChanged;
inline constexpr auto DELETED = rib_v::delta::DeltaType::ElementDeleted;

}  // namespace rift_test
