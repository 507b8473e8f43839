// One RIFT node before and while it runs: its loggers, its two local Thrift
// listeners, the records its operational-state service reads, and the
// identity (name, system identifier, level) that arrives with StartNode.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "rift_node/peer_table.hpp"
#include "rift_node/thrift_context.hpp"

namespace rift_node {

namespace runhelpers {
struct Constructors;
const Constructors& real_constructors();
}  // namespace runhelpers
struct RunContext;
class ThreadScope;

namespace ipc = rift_foundation::ipc;
using rift_foundation::models::encoding::NodeCapabilities;
using rift_foundation::models::redispublisher::RedisUrl;
using rift_foundation::runtime::Logger;
using rift_foundation::thrift_server::NodeThriftService;

// Bounds on each service's accepted and unfinished connections.
inline constexpr std::size_t THRIFT_MAX_PENDING = 25;

// Index 0 of the services: the configuration service; index 1: the
// operational-state service.
inline constexpr std::size_t CONFIG_SERVICE = 0;
inline constexpr std::size_t STATE_SERVICE = 1;

// The server instance identifier of a node: h = (h XOR byte) * 2 over the
// UUID's bytes in order, from 0, wrapping.
uint64_t server_instance_of(const rift_extended_structures::uniqueid::Uuid& uuid);

struct Node {
  // Binds the listeners of the services that have a port on 127.0.0.1 and
  // gives each its server. A listener that cannot be set up fails the
  // whole construction with the system's error; nothing stays open then.
  static rift_foundation::Result<std::unique_ptr<Node>, rift_foundation::IoError> create(
      Logger parent, rift_foundation::runtime::Receiver<ipc::FromTopologyIPCMessage> topology_rx,
      rift_foundation::runtime::Sender<ipc::FromNodeIPCMessage> topology_tx, bool flat_flooding,
      std::optional<RedisUrl> redis_url, bool dump_statistics, bool suppress_interface_routes,
      std::optional<uint16_t> state_port, std::optional<uint16_t> config_port, NodeCapabilities capabilities);

  Node(Logger parent, rift_foundation::runtime::Receiver<ipc::FromTopologyIPCMessage> topology_rx,
       rift_foundation::runtime::Sender<ipc::FromNodeIPCMessage> topology_tx);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The node's Redis key prefix, statistics prefix ("7#0000000a/") and
  // encoding prefix ("9#0000000a/"); without a system identifier the
  // process stops: "No SystemID set for node".
  std::string redis_key_prefix(std::optional<std::string_view> lead) const;
  std::string statistics_prefix() const;
  std::string encoding_prefix() const;
  uint64_t server_instance() const { return server_instance_of(uuid); }

  using RunResult = rift_foundation::Result<void, rift_foundation::ComponentError<>>;
  // Runs the node until it has stopped and returns how it ended: success
  // or NormalExit for a normal end. Its component and peer threads are
  // built with `constructors` and are all joined before it returns.
  static RunResult run(std::unique_ptr<Node> node,
                       const runhelpers::Constructors& constructors = runhelpers::real_constructors());
  // The error of a run that did not end normally; none after a normal end.
  static std::optional<rift_foundation::ComponentError<>> failure_of(RunResult ended) {
    if (ended.ok() || ended.error().kind() == rift_foundation::ComponentError<>::NormalExit) return std::nullopt;
    return std::move(ended).error();
  }
  // The loop inside a scope that joins every thread the loop started.
  static RunResult run_in_scope(RunContext& context, const runhelpers::Constructors& constructors);
  static RunResult event_loop(RunContext& context, ThreadScope& scope, const runhelpers::Constructors& constructors);

  Logger parent_logger;
  Logger logger;            // "nodeid" undefined until StartNode, "subsystem" node
  Logger messaging_logger;  // plus "extensive" messaging
  std::optional<std::string> name;
  std::optional<uint64_t> systemid;
  PeerTable peers;
  rift_foundation::runtime::Receiver<ipc::FromTopologyIPCMessage> topology_rx;
  rift_foundation::runtime::Sender<ipc::FromNodeIPCMessage> topology_tx;
  std::optional<RedisUrl> redis_url;
  std::array<NodeThriftService, 2> services;
  thrift_context::NodeThriftContext thrift_context;
  thrift_context::PendingTIEChanges tieheaderchanges;
  thrift_context::PendingTIERemovals tieheaderremovals;
  std::optional<uint16_t> configured_level;
  rift_extended_structures::uniqueid::Uuid uuid;
  bool flat_flooding = false;
  NodeCapabilities capabilities = NodeCapabilities::default_capabilities();
  bool dump_statistics = false;
  bool suppress_interface_routes = false;
  // The number of configuration connections whose context the running
  // loop keeps, refreshed after every readiness event; for observers.
  std::shared_ptr<std::atomic<std::size_t>> pending_config_tasks = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace rift_node
