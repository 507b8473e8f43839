// Helpers of the node's main loop: the link operations that start, stop or
// begin the removal of a peer on request and answer the requester, and the
// registration of started threads under their display names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The kinds of thread a node starts.
enum class SubsystemThread : uint8_t { LSDBOnRedis, RIBOnRedis, RIB, SPO, Peer, LSDB, FRE, ZTP, SPF };

// "LSDBOnRedis", "RIBOnRedis", "RIB", "SOUTH PREFIX ORIGINATION", "PEERING",
// "LSDB", "FLOOD_REDUCE", "ZERO TOUCH PROVISIONING", "SPF".
std::string_view display_name(SubsystemThread kind);

// Appends (the kind's display name, the thread's join handle) to the list.
template <class Handle>
void register_subsystem_thread(std::vector<std::pair<std::string, Handle>>& threads, SubsystemThread kind,
                               Handle handle) {
  threads.emplace_back(std::string(display_name(kind)), std::move(handle));
}

}  // namespace rift_node::runhelpers
