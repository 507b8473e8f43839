// The records of the configuration service: the node and link parameters,
// its error codes, the argument record of each method (read from requests)
// and the result record and result union of each method (written in
// replies). The node also carries the link parameters and the results
// between its threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/thrift/protocol.hpp"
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

// A node as the configuration service creates it; `flags` and `reserved`
// are read and not used.
struct NodeCreationParameters {
  std::optional<std::string> name = std::nullopt;
  int64_t systemid = 0;
  std::optional<int16_t> level = std::nullopt;
  std::optional<encoding::NodeFlags> flags = std::nullopt;
  std::optional<encoding::NodeCapabilities> capabilities = std::nullopt;
  std::optional<int32_t> reserved = std::nullopt;

  static constexpr std::string_view thrift_name = "NodeCreationParameters";
  static constexpr auto thrift_fields() {
    using P = NodeCreationParameters;
    using thrift::field;
    return std::tuple{field<1>("name", &P::name),   field<2>("systemid", &P::systemid),
                      field<3>("level", &P::level), field<4>("flags", &P::flags),
                      field<5>("capabilities", &P::capabilities), field<6>("reserved", &P::reserved)};
  }
  friend bool operator==(const NodeCreationParameters&, const NodeCreationParameters&) = default;
};

// ---- argument records of the methods -----------------------------------

// The handshake methods take no argument: whatever fields arrive are skipped.
struct GetServerInstanceArgs {
  friend bool operator==(const GetServerInstanceArgs&, const GetServerInstanceArgs&) = default;
};
struct GetSchemaVersionArgs {
  friend bool operator==(const GetSchemaVersionArgs&, const GetSchemaVersionArgs&) = default;
};

struct CreateNodeArgs {
  int64_t serverid = 0;
  NodeCreationParameters parameters = {};
  static constexpr std::string_view thrift_name = "CreateNodeArgs";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("serverid", &CreateNodeArgs::serverid),
                      thrift::field<2>("parameters", &CreateNodeArgs::parameters)};
  }
  friend bool operator==(const CreateNodeArgs&, const CreateNodeArgs&) = default;
};

struct ModifyNodeFlagsArgs {
  int64_t serverid = 0;
  encoding::NodeFlags flags = {};
  static constexpr std::string_view thrift_name = "ModifyNodeFlagsArgs";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("serverid", &ModifyNodeFlagsArgs::serverid),
                      thrift::field<2>("flags", &ModifyNodeFlagsArgs::flags)};
  }
  friend bool operator==(const ModifyNodeFlagsArgs&, const ModifyNodeFlagsArgs&) = default;
};

struct DestroyNodeArgs {
  int64_t serverid = 0;
  static constexpr std::string_view thrift_name = "DestroyNodeArgs";
  static constexpr auto thrift_fields() { return std::tuple{thrift::field<1>("serverid", &DestroyNodeArgs::serverid)}; }
  friend bool operator==(const DestroyNodeArgs&, const DestroyNodeArgs&) = default;
};

struct CreateLinkArgs {
  int64_t serverid = 0;
  LinkCreationParameters parameters = {};
  static constexpr std::string_view thrift_name = "CreateLinkArgs";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("serverid", &CreateLinkArgs::serverid),
                      thrift::field<2>("parameters", &CreateLinkArgs::parameters)};
  }
  friend bool operator==(const CreateLinkArgs&, const CreateLinkArgs&) = default;
};

// The link methods that name a link by its id: start_link, stop_link and
// destroy_link share one layout under three record names.
template <class Tag>
struct LinkIdArgs {
  int64_t serverid = 0;
  int32_t linkid = 0;
  static constexpr std::string_view thrift_name = Tag::name;
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("serverid", &LinkIdArgs::serverid),
                      thrift::field<2>("linkid", &LinkIdArgs::linkid)};
  }
  friend bool operator==(const LinkIdArgs&, const LinkIdArgs&) = default;
};
struct StartLinkTag {
  static constexpr std::string_view name = "StartLinkArgs";
};
struct StopLinkTag {
  static constexpr std::string_view name = "StopLinkArgs";
};
struct DestroyLinkTag {
  static constexpr std::string_view name = "DestroyLinkArgs";
};
using StartLinkArgs = LinkIdArgs<StartLinkTag>;
using StopLinkArgs = LinkIdArgs<StopLinkTag>;
using DestroyLinkArgs = LinkIdArgs<DestroyLinkTag>;

struct ChangeLinkPropertiesArgs {
  int64_t serverid = 0;
  int32_t linkid = 0;
  LinkCreationParameters parameters = {};
  static constexpr std::string_view thrift_name = "ChangeLinkPropertiesArgs";
  static constexpr auto thrift_fields() {
    using A = ChangeLinkPropertiesArgs;
    return std::tuple{thrift::field<1>("serverid", &A::serverid), thrift::field<2>("linkid", &A::linkid),
                      thrift::field<3>("parameters", &A::parameters)};
  }
  friend bool operator==(const ChangeLinkPropertiesArgs&, const ChangeLinkPropertiesArgs&) = default;
};

// Reads an argument record; false with the failure left in `in`.
bool read_from_in_protocol(thrift::InputProtocol& in, GetServerInstanceArgs& args);
bool read_from_in_protocol(thrift::InputProtocol& in, GetSchemaVersionArgs& args);
template <thrift::ThriftRecord R>
bool read_from_in_protocol(thrift::InputProtocol& in, R& args) {
  return thrift::read_value(in, args);
}

// ---- result records and unions -----------------------------------------

// The result record of a method: its one field, id 0, is written when the
// call succeeded.
template <class V>
struct MethodResult {
  std::optional<V> result_value = std::nullopt;
};
using GetServerInstanceResult = MethodResult<int64_t>;
using GetSchemaVersionResult = MethodResult<int64_t>;
using CreateNodeResult = MethodResult<NodeCreationResult>;
using ModifyNodeFlagsResult = MethodResult<NodeCreationResult>;
using DestroyNodeResult = MethodResult<NodeCreationResult>;
using CreateLinkResult = MethodResult<LinkCreationResult>;
using StartLinkResult = MethodResult<LinkStartResult>;
using ChangeLinkPropertiesResult = MethodResult<LinkPropertyChangeResult>;
using StopLinkResult = MethodResult<LinkStartResult>;
using DestroyLinkResult = MethodResult<LinkStartResult>;

// Each union is written as its one set field: the error code widened to i32
// as field 1, or the value as field 2.
void write_to_out_protocol(thrift::OutputProtocol& out, const NodeCreationResult& r);
void write_to_out_protocol(thrift::OutputProtocol& out, const LinkCreationResult& r);
void write_to_out_protocol(thrift::OutputProtocol& out, const LinkStartResult& r);
void write_to_out_protocol(thrift::OutputProtocol& out, const LinkPropertyChangeResult& r);

template <class V>
void write_to_out_protocol(thrift::OutputProtocol& out, const MethodResult<V>& r) {
  if (r.result_value) {
    if constexpr (std::is_same_v<V, int64_t>) {
      out.write_field_begin(thrift::TType::I64, 0);
      out.write_i64(*r.result_value);
    } else {
      out.write_field_begin(thrift::TType::Struct, 0);
      write_to_out_protocol(out, *r.result_value);
    }
  }
  out.write_field_stop();
}

}  // namespace rift_foundation::models::services

template <>
struct fmt::formatter<rift_foundation::models::services::ServiceErrorCode> : fmt::formatter<std::string_view> {
  auto format(rift_foundation::models::services::ServiceErrorCode c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_foundation::models::services::to_string(c), ctx);
  }
};
