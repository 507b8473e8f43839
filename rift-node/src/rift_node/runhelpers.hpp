// The link operations of the node's main loop: start, stop or begin the
// removal of a peer named by its local link id, and answer the requester.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/node_channels.hpp"
#include "rift_node/peer_table.hpp"
#include "rift_node/thrift_config.hpp"
#include "rift_node/thrift_context.hpp"

namespace rift_node::runhelpers {

using rift_extended_structures::uniqueid::UniqueSystemID;

enum class LinkAction : uint8_t { START, STOP, DESTROY, MAX };

// Each action's name, for log texts.
using ActionNames = std::map<LinkAction, std::string>;

// Every action under its own name ("START", "STOP", "DESTROY", "MAX").
ActionNames link_action_names();

// The action's name, or "unknown" when `names` has none.
std::string_view action_name(const ActionNames& names, LinkAction action);

// Feeds START (a start) or STOP and DESTROY (a stop) to the machine of the
// peer with local link id `link_id` and, when `requester`'s context is still
// waiting, answers it with the link id or INTERNALERROR and releases the
// context; MAX is no operation (fatal). Failures are logged on `log`.
// Returns the peer's id when the context knows the link id, whether the
// operation succeeded or not.
std::optional<UniqueSystemID> link_operation(const thrift_context::NodeThriftContext& context,
                                             ThriftConfigThreadChannels& thriftconfigthreadchannels,
                                             PeerTable& peers, const rift_foundation::runtime::Logger& log,
                                             LinkAction action, int32_t link_id,
                                             std::optional<thrift_config::ThriftConfigTaskID> requester,
                                             const ActionNames& names);

}  // namespace rift_node::runhelpers
