// Component start-up: when a node learns its identity it links itself and
// its eight components (16 links), registers its receiving ends on its poll,
// starts the component threads and tells ZTP its configured level and leaf
// indications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/shared_slot.hpp"
#include "rift_node/component_threads.hpp"
#include "rift_node/runhelpers_register.hpp"
#include "rift_node/subsystem_channels.hpp"
#include "rift_node/thread_scope.hpp"
#include "rift_node/tokens.hpp"

namespace rift_node::runhelpers {

using NodeError = rift_foundation::ComponentError<>;

struct StartupInputs {
  const Logger& node_log;
  ThreadScope& scope;
  runtime::Poll& poll;
  const NodeSubSystemsTokens& tokens;
  ThreadList& threads;
  std::string name;
  std::optional<uint16_t> level;
  uint64_t systemid = 0;
  std::optional<rift_foundation::models::encoding::NodeCapabilities> capabilities;
  bool dump_statistics = false;
  bool suppress_interface_routes = false;
  // Its statistics records are shared with the components.
  const thrift_context::NodeThriftContext& context;
  std::string statistics_prefix;
  std::string encoding_prefix;
  // The node's parent logger with "nodeid" set to the node's name.
  Logger start_log;
  std::optional<redispublisher::RedisUrl> redis_url;
  redispublisher::SharedRedisConnection redis;
  SharedFloodReduction flood_reduction;
  const Constructors& constructors;
};

struct Started {
  SubsystemChannels channels;
  // LSDB, ZTP, SPF, SPO, RIB, FRE, LSDB persistence, RIB persistence.
  std::vector<ThreadChannel> thread_channels;
};

// CannotMIORegister when a registration fails (no thread started then);
// SendError when ZTP cannot be told its level and flags (all eight threads
// run then, and find their node links closed).
rift_foundation::Result<Started, NodeError> start_components(StartupInputs in);

// With a Redis connection: DEBG "Routes publishing on <route channel>",
// "NextHop publishing on <next-hop channel>" and "RIB statistics publishing
// on <statistics channel>", under the connection's lock; nothing without.
void log_rib_redis_channels(const redispublisher::SharedRedisConnection& redis, const Logger& log,
                            const std::string& route_channel, const std::string& nexthop_channel,
                            const std::string& statistics_channel);
// The same for "TIEs publishing on " and "LSDB statistics publishing on ".
void log_lsdb_redis_channels(const redispublisher::SharedRedisConnection& redis, const Logger& log,
                             const std::string& tie_channel, const std::string& statistics_channel);

}  // namespace rift_node::runhelpers
