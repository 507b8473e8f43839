// The records of the management services that travel inside the node: the
// link parameters of the configuration service, its error codes and the
// results the node answers configuration requests with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::models::services {

// The service's error codes; they fit a signed byte and travel as i32.
enum class ServiceErrorCode : int8_t {
  INTERNALERROR = -100,
  INVALIDLINKID = -17,
  INVALIDMTUSIZE = -16,
  INVALIDDISTANCE = -15,
  INVALIDMULTICASTADDRESS = -14,
  INVALIDPORT = -13,
  UNKNOWNINTERFACE = -12,
  REQUESTTIMEDOUT = -11,
  UNSPECIFIEDLEVELNOTSUPPORTEDYET = -10,
  PORTALREADYUSED = -9,
  LINKNOTFOUND = -8,
  LINKNOTCREATED = -7,
  LINKALREADYCREATED = -6,
  NONODECREATED = -5,
  NODEALREADYCREATED = -4,
  NODESHUTTINGDOWN = -2,
  WRONGSERVERINSTANCEID = -1,
};

// The value's name ("INVALIDPORT").
std::string_view to_string(ServiceErrorCode code);

// A link as the configuration service or the topology file describes it.
struct LinkCreationParameters {
  std::string interface_name = {};
  std::optional<int32_t> local_link_id = std::nullopt;
  std::optional<int64_t> lie_multicast_group = std::nullopt;
  std::optional<int16_t> lie_rx_port = std::nullopt;
  std::optional<int16_t> lie_tx_port = std::nullopt;
  std::optional<int16_t> tie_rx_port = std::nullopt;
  std::optional<int64_t> nonce = std::nullopt;
  std::optional<int32_t> distance = std::nullopt;
  std::optional<int32_t> mtu_size = std::nullopt;
  std::optional<int32_t> bandwidth = std::nullopt;

  static constexpr std::string_view thrift_name = "LinkCreationParameters";
  static constexpr auto thrift_fields() {
    using P = LinkCreationParameters;
    using thrift::field;
    return std::tuple{field<1>("interface_name", &P::interface_name), field<2>("local_link_id", &P::local_link_id),
                      field<12>("lie_multicast_group", &P::lie_multicast_group),
                      field<13>("lie_rx_port", &P::lie_rx_port), field<14>("lie_tx_port", &P::lie_tx_port),
                      field<15>("tie_rx_port", &P::tie_rx_port), field<16>("nonce", &P::nonce),
                      field<17>("distance", &P::distance), field<18>("mtu_size", &P::mtu_size),
                      field<19>("bandwidth", &P::bandwidth)};
  }
  friend bool operator==(const LinkCreationParameters&, const LinkCreationParameters&) = default;
};

// The error side shared by the result records; printed Error(INVALIDPORT).
struct ServiceError {
  static constexpr std::string_view debug_name = "Error";
  ServiceErrorCode code;
  auto debug_payload() const { return std::tie(code); }
  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// The answer to create, modify and destroy node requests.
struct NodeCreationResult {
  struct Systemid {
    static constexpr std::string_view debug_name = "Systemid";
    int64_t systemid;
    auto debug_payload() const { return std::tie(systemid); }
    friend bool operator==(const Systemid&, const Systemid&) = default;
  };
  std::variant<ServiceError, Systemid> value;
  friend bool operator==(const NodeCreationResult&, const NodeCreationResult&) = default;
};

// The answer to create link requests.
struct LinkCreationResult {
  struct Linkid {
    static constexpr std::string_view debug_name = "Linkid";
    int32_t linkid;
    auto debug_payload() const { return std::tie(linkid); }
    friend bool operator==(const Linkid&, const Linkid&) = default;
  };
  std::variant<ServiceError, Linkid> value;
  friend bool operator==(const LinkCreationResult&, const LinkCreationResult&) = default;
};

// The answer to start, stop and destroy link requests.
struct LinkStartResult {
  using Linkid = LinkCreationResult::Linkid;
  std::variant<ServiceError, Linkid> value;
  friend bool operator==(const LinkStartResult&, const LinkStartResult&) = default;
};

// The answer to link property changes.
struct LinkPropertyChangeResult {
  struct Restarted {
    static constexpr std::string_view debug_name = "Restarted";
    bool restarted;
    auto debug_payload() const { return std::tie(restarted); }
    friend bool operator==(const Restarted&, const Restarted&) = default;
  };
  std::variant<ServiceError, Restarted> value;
  friend bool operator==(const LinkPropertyChangeResult&, const LinkPropertyChangeResult&) = default;
};

}  // namespace rift_foundation::models::services

template <>
struct fmt::formatter<rift_foundation::models::services::ServiceErrorCode> : fmt::formatter<std::string_view> {
  auto format(rift_foundation::models::services::ServiceErrorCode c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_foundation::models::services::to_string(c), ctx);
  }
};
