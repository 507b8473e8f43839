// The log areas that tag log records: the component a logger belongs to (key
// "subsystem") and the detail area of a record (key "extensive"). Their value
// names are what the trace options -C and -E accept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace rift_foundation::ipc {

enum class TraceComponent : uint8_t {
  Node,
  Peering,
  Lies,
  Flood,
  Lsdb,
  Spf,
  FloodReduction,
  Rib,
  SouthboundPrefixes,
  ThriftServices,
  ZeroTouchProvisioning,
};

enum class TraceDetail : uint8_t {
  Redis,
  Fsm,
  Io,
  Messaging,
  Ties,
  Lies,
  Prefixes,
  Computations,
  ZtpOffers,
  Bandwidth,
};

inline constexpr std::array<std::string_view, 11> TRACE_COMPONENT_NAMES = {
    "node", "peering", "lies", "flood", "lsdb", "spf", "flood_reduction", "rib", "southbound_prefixes",
    "thrift_services", "zero_touch_provisioning"};
inline constexpr std::array<std::string_view, 10> TRACE_DETAIL_NAMES = {
    "redis", "fsm", "io", "messaging", "ties", "lies", "prefixes", "computations", "ztp_offers", "bandwidth"};

// The value name ("flood_reduction", "ztp_offers").
constexpr std::string_view to_string(TraceComponent c) { return TRACE_COMPONENT_NAMES[static_cast<std::size_t>(c)]; }
constexpr std::string_view to_string(TraceDetail d) { return TRACE_DETAIL_NAMES[static_cast<std::size_t>(d)]; }

// Every value name in order.
template <class E>
constexpr std::span<const std::string_view> variants();
template <>
constexpr std::span<const std::string_view> variants<TraceComponent>() {
  return TRACE_COMPONENT_NAMES;
}
template <>
constexpr std::span<const std::string_view> variants<TraceDetail>() {
  return TRACE_DETAIL_NAMES;
}

}  // namespace rift_foundation::ipc

template <class E>
  requires(std::is_same_v<E, rift_foundation::ipc::TraceComponent> ||
           std::is_same_v<E, rift_foundation::ipc::TraceDetail>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_foundation::ipc::to_string(e), ctx);
  }
};
