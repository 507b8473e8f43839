/*
 * Maps each ComponentKind to the name its thread is registered under, by the enum's position:
 * Peer, the last, gives "PEERING".
 */
#include "rift_node/runhelpers_register.hpp"

#include <array>

namespace rift_node::runhelpers {

std::string_view display_name(ComponentKind kind) {
  static constexpr std::array<std::string_view, 9> names = {
      "LSDB", "ZERO TOUCH PROVISIONING", "SPF", "SOUTH PREFIX ORIGINATION", "FLOOD_REDUCE",
      "RIBOnRedis", "RIB", "LSDBOnRedis", "PEERING"};
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace rift_node::runhelpers
