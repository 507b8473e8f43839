// What the topology does to one interface of a node on request: match its
// name, and create-and-start or destroy its peering through the node's
// topology channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "topology/topology.hpp"

namespace rift::topology {

// The interface's name equals `name`; no name matches every interface.
bool exact_match(const AsyncObjectRef<Interface>& intf, const std::optional<std::string>& name);
// The interface's name starts with `name`; no name matches every interface.
bool prefix_match(const AsyncObjectRef<Interface>& intf, const std::optional<std::string>& name);

// When the interface's name starts with `prefix`: CreatePeeringFromInterface
// and StartPeering to `node`. Send failures are logged.
void create_and_start_peering(const Logger& logger, const AsyncObjectRef<Interface>& intf, std::string_view prefix,
                              const TopologyNode& node);
// When the interface's name starts with `prefix`: DestroyPeering to `node`.
// The interface stays the node's. A send failure is logged.
void destroy_peering(const Logger& logger, const AsyncObjectRef<Interface>& intf, std::string_view prefix,
                     const TopologyNode& node);

}  // namespace rift::topology
