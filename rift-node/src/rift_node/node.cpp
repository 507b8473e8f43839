/*
 * Builds a Node before its loop runs, then answers its key prefixes from the system identifier.
 * Construction gives both Thrift services fresh tokens and a random UUID. The UUID's folded bytes
 * become the server instance handed to the Thrift context, whose request counters start at zero.
 * Only services given a port get a loopback listener and a server. Any listener error returns at
 * once, and the partly built node is dropped with it. The prefix helpers pass `systemid` to the
 * shared prefix functions, so what they return depends on whether a system identifier has been
 * set.
 */
#include "rift_node/node.hpp"

#include <utility>

#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/net.hpp"
#include "rift_node/redis_prefixes.hpp"

namespace rift_node {

namespace statistics = rift_foundation::models::statistics;
namespace thrift_server = rift_foundation::thrift_server;
using rift_extended_structures::uniqueid::UniqueSystemID;

// The fold starts at 0 and XORs in each byte before doubling. For bytes {1, 3}: (0 ^ 1) * 2 = 2,
// then (2 ^ 3) * 2 = 2. The last step always doubles, so the result is always even.
uint64_t server_instance_of(const rift_extended_structures::uniqueid::Uuid& uuid) {
  uint64_t h = 0;
  for (const uint8_t byte : uuid.bytes) h = (h ^ byte) * 2;
  return h;
}

Node::Node(Logger parent, rift_foundation::runtime::Receiver<ipc::FromTopologyIPCMessage> topology_rx_,
           rift_foundation::runtime::Sender<ipc::FromNodeIPCMessage> topology_tx_)
    : parent_logger(std::move(parent)),
      logger(parent_logger.child({{"nodeid", "undefined"}, {"subsystem", "node"}})),
      messaging_logger(logger.child("extensive", "messaging")),
      topology_rx(std::move(topology_rx_)),
      topology_tx(std::move(topology_tx_)) {}

rift_foundation::Result<std::unique_ptr<Node>, rift_foundation::IoError> Node::create(
    Logger parent, rift_foundation::runtime::Receiver<ipc::FromTopologyIPCMessage> topology_rx,
    rift_foundation::runtime::Sender<ipc::FromNodeIPCMessage> topology_tx, bool flat_flooding,
    std::optional<RedisUrl> redis_url, bool dump_statistics, bool suppress_interface_routes,
    std::optional<uint16_t> state_port, std::optional<uint16_t> config_port, NodeCapabilities capabilities) {
  // The start time is taken before any setup, so the started statistic also covers the time spent
  // binding listeners.
  const auto started = statistics::MilliSecsTimeStamp::now();
  auto node = std::make_unique<Node>(std::move(parent), std::move(topology_rx), std::move(topology_tx));

  // Every service gets its own token even without a port; the loop compares incoming poll tokens
  // against these values to find the service.
  node->services[CONFIG_SERVICE].token = UniqueSystemID::next().raw();
  node->services[CONFIG_SERVICE].port = config_port;
  node->services[STATE_SERVICE].token = UniqueSystemID::next().raw();
  node->services[STATE_SERVICE].port = state_port;

  node->uuid = rift_extended_structures::uniqueid::new_v4_uuid();
  const Logger thrift_logger = node->logger.child("subsystem", "thrift_services");
  statistics::NodeStatistics node_statistics;
  node_statistics.started = started;
  node_statistics.service_requests = 0;
  node_statistics.service_requests_failed = 0;
  node->thrift_context = thrift_context::NodeThriftContext(thrift_logger, node->server_instance(),
                                                           rift_foundation::models::services::NodeStatus{},
                                                           std::move(node_statistics));

  for (const std::size_t index : {CONFIG_SERVICE, STATE_SERVICE}) {
    auto& service = node->services[index];
    // A service with no port gets no listener and no server; the loop skips both when it registers
    // listeners and accepts connections.
    if (!service.port) continue;
    // Binds only on the loopback address, so the services can be reached from this host only.
    auto listener = thrift_server::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(*service.port));
    if (!listener.ok()) return rift_foundation::err(std::move(listener).error());
    // The listener must be non-blocking: the loop accepts until a would-block error tells it the
    // backlog is empty.
    if (auto r = listener->set_nonblocking(true); !r.ok()) return rift_foundation::err(std::move(r).error());
    service.listener.emplace(std::move(listener).value());
    service.logger = thrift_logger;
    // The last argument is true only for the configuration service.
    service.server.emplace(thrift_logger, THRIFT_MAX_PENDING, thrift_server::THRIFT_SERVER_TIMEOUT,
                           index == CONFIG_SERVICE);
  }

  // These settings are stored only after every listener is set up; a failed construction never
  // reaches them.
  node->redis_url = std::move(redis_url);
  node->flat_flooding = flat_flooding;
  node->capabilities = capabilities;
  node->dump_statistics = dump_statistics;
  node->suppress_interface_routes = suppress_interface_routes;
  return node;
}

std::string Node::redis_key_prefix(std::optional<std::string_view> lead) const {
  return node_redis_key_prefix(lead, systemid);
}

std::string Node::statistics_prefix() const { return node_statistics_prefix(systemid); }

std::string Node::encoding_prefix() const { return node_encoding_prefix(systemid); }

}  // namespace rift_node
