/*
 * Gives each internal event a printable form by visiting its variant and formatting the held
 * alternative with the IPC debug helpers, whether it is an event or the interface or error code of
 * PeerCreateSource.
 */
#include "rift_node/internal_events.hpp"

namespace rift_node {

std::string node_event::PeerCreateSource::debug() const {
  return std::visit([](const auto& v) { return rift_foundation::ipc::to_debug_string(v); }, value);
}

std::string NodeInternalEvent::debug() const {
  std::string out;
  std::visit([&](const auto& alternative) { rift_foundation::ipc::debug_value(out, alternative); }, value);
  return out;
}

}  // namespace rift_node
