// The records of the operational-state service: the argument record of each
// method (read from requests), the result union of each method and the node
// and link status records (written in replies). The handshake arguments and
// the result records are the configuration service's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/services.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/thrift/protocol.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::models::services {

// ---- status records ------------------------------------------------------

// What a node knows of itself; each part is absent until known.
struct NodeStatus {
  std::optional<int64_t> systemid = std::nullopt;
  std::optional<int16_t> level = std::nullopt;
  // Unlike the two members above, this is not optional: a status always carries flags,
  // default-constructed until set.
  encoding::NodeFlags flags = {};

  static constexpr std::string_view thrift_name = "NodeStatus";
  // The tuple pairs each wire id and name with a member pointer. The field ids, not the order of
  // members, tie each value to its wire field.
  static constexpr auto thrift_fields() {
    using thrift::field;
    return std::tuple{field<1>("systemid", &NodeStatus::systemid), field<2>("level", &NodeStatus::level),
                      field<3>("flags", &NodeStatus::flags)};
  }
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

// One link of a node as the node last recorded it; the neighbour fields are
// present while the link has an adjacency with a known neighbour.
struct LinkStatus {
  std::string name = {};
  bool up = false;
  encoding::IPAddressType lie_tx_address = {};
  // The local values are plain members that hold zero, rather than being absent, until recorded.
  int16_t lie_tx_port = 0;
  int16_t flood_port = 0;
  int32_t pod = 0;
  int64_t nonce = 0;
  encoding::NodeCapabilities capabilities = {};
  // These are six separate optionals rather than one nested record, so each neighbour value can be
  // present or absent on its own. Defaulted equality compares them one by one, so two statuses
  // that differ only in neighbor_pod compare unequal.
  std::optional<encoding::Neighbor> neighbor = std::nullopt;
  std::optional<int16_t> neighbor_level = std::nullopt;
  std::optional<int16_t> neighbor_flood_port = std::nullopt;
  std::optional<int32_t> neighbor_pod = std::nullopt;
  std::optional<int64_t> neighbor_nonce = std::nullopt;
  std::optional<encoding::NodeCapabilities> neighbor_capabilities = std::nullopt;

  static constexpr std::string_view thrift_name = "LinkStatus";
  static constexpr auto thrift_fields() {
    using L = LinkStatus;
    using thrift::field;
    // Ids jump from 2 to 11, skip 12, and jump from 17 to 20. A new member needs an id not used
    // here, since the id, not the position, identifies it on the wire.
    return std::tuple{field<1>("name", &L::name),
                      field<2>("up", &L::up),
                      field<11>("lie_tx_address", &L::lie_tx_address),
                      field<13>("lie_tx_port", &L::lie_tx_port),
                      field<14>("flood_port", &L::flood_port),
                      field<15>("pod", &L::pod),
                      field<16>("nonce", &L::nonce),
                      field<17>("capabilities", &L::capabilities),
                      field<20>("neighbor", &L::neighbor),
                      field<21>("neighbor_level", &L::neighbor_level),
                      field<22>("neighbor_flood_port", &L::neighbor_flood_port),
                      field<23>("neighbor_pod", &L::neighbor_pod),
                      field<24>("neighbor_nonce", &L::neighbor_nonce),
                      field<25>("neighbor_capabilities", &L::neighbor_capabilities)};
  }
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// ---- argument records ------------------------------------------------------

// The methods whose only argument is the caller's server instance share one
// layout under seven record names.
template <class Tag>
struct ServeridArgs {
  int64_t serverid = 0;
  // Each Tag gives a distinct type and record name over the same single field. GetNodeStatusArgs
  // and GetZtpStatisticsArgs therefore cannot be mixed up in overloads, even though they share one
  // layout.
  static constexpr std::string_view thrift_name = Tag::name;
  static constexpr auto thrift_fields() { return std::tuple{thrift::field<1>("serverid", &ServeridArgs::serverid)}; }
  friend bool operator==(const ServeridArgs&, const ServeridArgs&) = default;
};
// Each tag holds only the record name that ServeridArgs takes as thrift_name. Another method of
// this shape needs its own tag and alias below.
struct GetNodeStatusTag {
  static constexpr std::string_view name = "GetNodeStatusArgs";
};
struct GetNodeStatisticsTag {
  static constexpr std::string_view name = "GetNodeStatisticsArgs";
};
struct GetSpfStatisticsTag {
  static constexpr std::string_view name = "GetSpfStatisticsArgs";
};
struct GetSpoStatisticsTag {
  static constexpr std::string_view name = "GetSpoStatisticsArgs";
};
struct GetZtpStatisticsTag {
  static constexpr std::string_view name = "GetZtpStatisticsArgs";
};
struct GetLsdbStatisticsTag {
  static constexpr std::string_view name = "GetLsdbStatisticsArgs";
};
struct GetRoutingTableStatisticsTag {
  static constexpr std::string_view name = "GetRoutingTableStatisticsArgs";
};
using GetNodeStatusArgs = ServeridArgs<GetNodeStatusTag>;
using GetNodeStatisticsArgs = ServeridArgs<GetNodeStatisticsTag>;
using GetSpfStatisticsArgs = ServeridArgs<GetSpfStatisticsTag>;
using GetSpoStatisticsArgs = ServeridArgs<GetSpoStatisticsTag>;
using GetZtpStatisticsArgs = ServeridArgs<GetZtpStatisticsTag>;
using GetLsdbStatisticsArgs = ServeridArgs<GetLsdbStatisticsTag>;
using GetRoutingTableStatisticsArgs = ServeridArgs<GetRoutingTableStatisticsTag>;

// Carries the caller's instance id together with name_prefix. Its answer, LinkIDsResult, maps each
// link name to its int32 link id.
struct GetLinkIdsArgs {
  int64_t serverid = 0;
  std::string name_prefix = {};
  static constexpr std::string_view thrift_name = "GetLinkIdsArgs";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("serverid", &GetLinkIdsArgs::serverid),
                      thrift::field<2>("name_prefix", &GetLinkIdsArgs::name_prefix)};
  }
  friend bool operator==(const GetLinkIdsArgs&, const GetLinkIdsArgs&) = default;
};

// The links a per-link method asks for; none: every link of the node.
struct LinkIDSelection {
  // An empty set is still present, so it differs from the absent one: operator== tells an empty
  // FlatSet from nullopt.
  std::optional<FlatSet<int32_t>> links = std::nullopt;
  static constexpr std::string_view thrift_name = "LinkIDSelection";
  // The only field has wire id 2, and no member maps to id 1.
  static constexpr auto thrift_fields() { return std::tuple{thrift::field<2>("links", &LinkIDSelection::links)}; }
  friend bool operator==(const LinkIDSelection&, const LinkIDSelection&) = default;
};

// get_link_statistics and get_links_status share one layout.
template <class Tag>
struct LinkSelectionArgs {
  // In both aliases, serverid is field 1 and the selection is field 2.
  int64_t serverid = 0;
  // A default-constructed selection leaves links absent, so the default argument asks for every
  // link.
  LinkIDSelection linkids = {};
  static constexpr std::string_view thrift_name = Tag::name;
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("serverid", &LinkSelectionArgs::serverid),
                      thrift::field<2>("linkids", &LinkSelectionArgs::linkids)};
  }
  friend bool operator==(const LinkSelectionArgs&, const LinkSelectionArgs&) = default;
};
// Only the record name differs between the two tags. Their answers differ: LinksStatisticsResult
// against LinksStatusResult, both keyed by link id.
struct GetLinkStatisticsTag {
  static constexpr std::string_view name = "GetLinkStatisticsArgs";
};
struct GetLinksStatusTag {
  static constexpr std::string_view name = "GetLinksStatusArgs";
};
using GetLinkStatisticsArgs = LinkSelectionArgs<GetLinkStatisticsTag>;
using GetLinksStatusArgs = LinkSelectionArgs<GetLinksStatusTag>;

// Which TIE headers get_tie_headers returns: filters, a limit and the TIE
// after which the walk starts.
struct TIEHeadersParameters {
  // Absent and empty sets are distinct values here, as in LinkIDSelection.
  std::optional<FlatSet<int64_t>> originators = std::nullopt;
  std::optional<FlatSet<encoding::TIETypeType>> tietypes = std::nullopt;
  // Being int16_t, the limit cannot express a value above 32767.
  std::optional<int16_t> max_headers = std::nullopt;
  // The TIE named here is itself excluded, since the walk starts after it.
  std::optional<encoding::TIEID> start_after = std::nullopt;

  static constexpr std::string_view thrift_name = "TIEHeadersParameters";
  // Ids begin at 2, and no member maps to id 1.
  static constexpr auto thrift_fields() {
    using P = TIEHeadersParameters;
    using thrift::field;
    return std::tuple{field<2>("originators", &P::originators), field<3>("tietypes", &P::tietypes),
                      field<4>("max_headers", &P::max_headers), field<5>("start_after", &P::start_after)};
  }
  friend bool operator==(const TIEHeadersParameters&, const TIEHeadersParameters&) = default;
};

struct GetTieHeadersArgs {
  int64_t serverid = 0;
  // The default parameters set none of the four options.
  TIEHeadersParameters parameters = {};
  static constexpr std::string_view thrift_name = "GetTieHeadersArgs";
  static constexpr auto thrift_fields() {
    return std::tuple{thrift::field<1>("serverid", &GetTieHeadersArgs::serverid),
                      thrift::field<2>("parameters", &GetTieHeadersArgs::parameters)};
  }
  friend bool operator==(const GetTieHeadersArgs&, const GetTieHeadersArgs&) = default;
};

// ---- result unions ---------------------------------------------------------

// The answer of a state method: the service error or the value.
template <class T>
struct StateResult {
  // ServiceError is alternative 0, so a default-constructed result holds a ServiceError with code
  // 0. That code matches no enumerator and prints as "?" through to_string.
  std::variant<ServiceError, T> value;
  friend bool operator==(const StateResult&, const StateResult&) = default;
};
using NodeStatusResult = StateResult<NodeStatus>;
using NodeStatisticsResult = StateResult<statistics::NodeStatistics>;
using SPFStatisticsResult = StateResult<statistics::SPFStatisticsMap>;
using SPOStatisticsResult = StateResult<statistics::SPOStatistics>;
using ZTPStatisticsResult = StateResult<statistics::ZTPStatistics>;
using DatabaseStatisticsResult = StateResult<statistics::DatabaseStatisticsMap>;
using RoutingTableStatisticsResult = StateResult<statistics::RoutingTableStatistics>;
using LinkIDsResult = StateResult<FlatMap<std::string, int32_t>>;
using LinksStatisticsResult = StateResult<FlatMap<int32_t, statistics::PeerStatistics>>;
using LinksStatusResult = StateResult<FlatMap<int32_t, LinkStatus>>;
using TIEHeadersResult = StateResult<std::vector<encoding::TIEHeader>>;

// The error code widened to i32 as field 1, or the value as field 2.
template <class T>
void write_to_out_protocol(thrift::OutputProtocol& out, const StateResult<T>& r) {
  // The int8_t code is sign-extended to i32, so UNKNOWNINTERFACE (-12) goes out as -12 in field 1.
  if (const auto* e = std::get_if<ServiceError>(&r.value)) {
    out.write_field_begin(thrift::TType::I32, 1);
    out.write_i32(static_cast<int32_t>(e->code));
  } else {
    // ttype_of<T> gives the field header the wire type for each T, from NodeStatus to the vector
    // of TIE headers. std::get<T> cannot throw here, since the error alternative was ruled out
    // above.
    out.write_field_begin(thrift::ttype_of<T>(), 2);
    thrift::write_value(out, std::get<T>(r.value));
  }
  // Written after either branch, this closes the union struct, whose field header MethodResult's
  // writer has already written as field 0 of type Struct.
  out.write_field_stop();
}

using GetNodeStatusResult = MethodResult<NodeStatusResult>;
using GetNodeStatisticsResult = MethodResult<NodeStatisticsResult>;
using GetSpfStatisticsResult = MethodResult<SPFStatisticsResult>;
using GetSpoStatisticsResult = MethodResult<SPOStatisticsResult>;
using GetZtpStatisticsResult = MethodResult<ZTPStatisticsResult>;
using GetLinkIdsResult = MethodResult<LinkIDsResult>;
using GetLinkStatisticsResult = MethodResult<LinksStatisticsResult>;
using GetLinksStatusResult = MethodResult<LinksStatusResult>;
using GetLsdbStatisticsResult = MethodResult<DatabaseStatisticsResult>;
using GetRoutingTableStatisticsResult = MethodResult<RoutingTableStatisticsResult>;
using GetTieHeadersResult = MethodResult<TIEHeadersResult>;

}  // namespace rift_foundation::models::services
