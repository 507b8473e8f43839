/*
 * Implements the interface matchers and the peering requests the topology sends to a node. Each
 * function reads the interface through its with accessor. The two peering calls do nothing unless
 * the interface name starts with the prefix; otherwise they send Configure messages on the node's
 * to_node channel and log a send failure rather than return it.
 */
#include "topology/peering.hpp"


namespace rift::topology {

namespace {

using rift_foundation::ipc::Configure;

const std::string& name_of(const Interface& intf) { return intf.parameters().interface_name; }

}  // namespace

bool exact_match(const AsyncObjectRef<Interface>& intf, const std::optional<std::string>& name) {
  // An absent name matches every interface; with name "eth1" only an interface named exactly eth1
  // matches, while prefix_match also accepts eth10.
  return intf.with([&](const Interface& i) { return !name || name_of(i) == *name; });
}

bool prefix_match(const AsyncObjectRef<Interface>& intf, const std::optional<std::string>& name) {
  return intf.with([&](const Interface& i) { return !name || name_of(i).starts_with(*name); });
}

void create_and_start_peering(const Logger& logger, const AsyncObjectRef<Interface>& intf, std::string_view prefix,
                              const TopologyNode& node) {
  intf.with([&](const Interface& i) {
    if (!name_of(i).starts_with(prefix)) return;
    logger.info("starting node {}: {}", node.name, name_of(i));
    if (auto sent = node.to_node.send(FromTopologyIPCMessage(Configure(Configure::CreatePeeringFromInterface{intf})));
        !sent.ok()) {
      logger.error("starting peering {} {}: {}", node.name, name_of(i), failure_text(sent.error()));
    }
    // StartPeering is sent even when the create request failed, keyed by the interface's local
    // link ID.
    if (auto sent = node.to_node.send(FromTopologyIPCMessage(Configure(Configure::StartPeering{i.local_link_id()})));
        !sent.ok()) {
      logger.error("starting peering {} {}: {}", node.name, name_of(i), failure_text(sent.error()));
    }
  });
}

void destroy_peering(const Logger& logger, const AsyncObjectRef<Interface>& intf, std::string_view prefix,
                     const TopologyNode& node) {
  intf.with([&](const Interface& i) {
    if (!name_of(i).starts_with(prefix)) return;
    logger.info("destroy peering {}: {}", node.name, name_of(i));
    if (auto sent = node.to_node.send(FromTopologyIPCMessage(Configure(Configure::DestroyPeering{i.local_link_id()})));
        !sent.ok()) {
      logger.error("destroy peering on {} {}: {}", node.name, name_of(i), failure_text(sent.error()));
    }
  });
}

}  // namespace rift::topology
