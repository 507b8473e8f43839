// The node's internal events: every message that reaches a node's main loop
// becomes one of these, queued with the configuration connection that asked
// for it (if any) and executed after the readiness event that brought it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/interface.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/services.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/ties.hpp"
#include "rift_node/thrift_config.hpp"

namespace rift_node {

namespace node_event {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::runtime::Token;

struct PeerCreatedFromZTP {
  static constexpr std::string_view debug_name = "PeerCreatedFromZTP";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
struct PeerIdleFromZTP {
  static constexpr std::string_view debug_name = "PeerIdleFromZTP";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
struct PeerIdleFromLSDB {
  static constexpr std::string_view debug_name = "PeerIdleFromLSDB";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
struct PeerCreatedFromLSDB {
  static constexpr std::string_view debug_name = "PeerCreatedFromLSDB";
  UniqueSystemID peer;
  auto debug_payload() const { return std::tie(peer); }
};
struct PeerIdleFromPeer {
  static constexpr std::string_view debug_name = "PeerIdleFromPeer";
  Token peer;
  auto debug_payload() const { return std::tie(peer); }
};
struct PeerUpChangeFromPeer {
  static constexpr std::string_view debug_name = "PeerUpChangeFromPeer";
  Token peer;
  rift_foundation::routes::WeakAsyncObjectRef<rift_foundation::interface::Neighbor> neighbor;
  auto debug_payload() const { return std::tie(peer, neighbor); }
};
struct PeerDownFromPeer {
  static constexpr std::string_view debug_name = "PeerDownFromPeer";
  Token peer;
  auto debug_payload() const { return std::tie(peer); }
};
struct TiesExpiredFromLSDB {
  static constexpr std::string_view debug_name = "TiesExpiredFromLSDB";
  std::vector<rift_foundation::ties::TIEWeakAsyncRef> ties;
  auto debug_payload() const { return std::tie(ties); }
};
struct TiesChangedFromLSDB {
  static constexpr std::string_view debug_name = "TiesChangedFromLSDB";
  std::vector<rift_foundation::ties::TIEWeakAsyncRef> ties;
  auto debug_payload() const { return std::tie(ties); }
};
struct NodeStartup {
  static constexpr std::string_view debug_name = "NodeStartup";
  std::string name;
  std::optional<uint16_t> level;
  uint64_t systemid = 0;
  std::optional<rift_foundation::models::encoding::NodeCapabilities> capabilities;
  auto debug_payload() const { return std::tie(name, level, systemid, capabilities); }
};
struct NodeStop {
  static constexpr std::string_view debug_name = "NodeStop";
};

// The interface a peer is to be created on, or the service error code that
// building it from the configuration service's parameters gave.
struct PeerCreateSource {
  std::variant<rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>,
               rift_foundation::models::services::ServiceErrorCode>
      value;
  // The interface or the error code, as it is.
  std::string debug() const;
};
struct PeerCreate {
  static constexpr std::string_view debug_name = "PeerCreate";
  PeerCreateSource source;
  auto debug_payload() const { return std::tie(source); }
};
struct PeerStart {
  static constexpr std::string_view debug_name = "PeerStart";
  int32_t linkid = 0;
  auto debug_payload() const { return std::tie(linkid); }
};
struct PeerStop {
  static constexpr std::string_view debug_name = "PeerStop";
  int32_t linkid = 0;
  auto debug_payload() const { return std::tie(linkid); }
};
struct PeerDestroy {
  static constexpr std::string_view debug_name = "PeerDestroy";
  int32_t linkid = 0;
  auto debug_payload() const { return std::tie(linkid); }
};
struct Nothing {
  static constexpr std::string_view debug_name = "Nothing";
};

}  // namespace node_event

// One internal event and the configuration connection that caused it (none
// for events of the starter, the LSDB, ZTP or a peer). Prints as its variant
// with the variant's data; the requester is not printed.
struct NodeInternalEvent {
  using Value = std::variant<node_event::PeerCreatedFromZTP, node_event::PeerIdleFromZTP, node_event::PeerIdleFromLSDB,
                             node_event::PeerCreatedFromLSDB, node_event::PeerIdleFromPeer,
                             node_event::PeerUpChangeFromPeer, node_event::PeerDownFromPeer,
                             node_event::TiesExpiredFromLSDB, node_event::TiesChangedFromLSDB,
                             node_event::NodeStartup, node_event::NodeStop, node_event::PeerCreate,
                             node_event::PeerStart, node_event::PeerStop, node_event::PeerDestroy,
                             node_event::Nothing>;

  template <class X>
    requires std::is_constructible_v<Value, X&&>
  NodeInternalEvent(X&& x, std::optional<thrift_config::ThriftConfigTaskID> requester_ = std::nullopt)  // NOLINT
      : value(std::forward<X>(x)), requester(requester_) {}

  template <class X>
  const X* get() const {
    return std::get_if<X>(&value);
  }
  template <class X>
  X* get() {
    return std::get_if<X>(&value);
  }

  // The printable form: the variant's name, with its data in parentheses.
  std::string debug() const;

  Value value;
  std::optional<thrift_config::ThriftConfigTaskID> requester;
};

}  // namespace rift_node

template <>
struct fmt::formatter<rift_node::NodeInternalEvent> : fmt::formatter<std::string_view> {
  auto format(const rift_node::NodeInternalEvent& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug(), ctx);
  }
};
