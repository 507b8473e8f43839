// What the node registers: the receiving ends of its channels on its poll,
// and the threads it starts in its thread list under their display names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_node/thread_scope.hpp"

namespace rift_node::runhelpers {

// The kinds of thread a node starts.
enum class ComponentKind : uint8_t { LSDB, ZTP, SPF, SPO, FRE, RIBOnRedis, RIB, LSDBOnRedis, Peer };

// The components' own names (SubSystem::name), known before any exists.
constexpr std::string_view display_name(ComponentKind kind) {
  constexpr std::array<std::string_view, 9> names = {
      "LSDB", "ZERO TOUCH PROVISIONING", "SPF", "SOUTH PREFIX ORIGINATION", "FLOOD_REDUCE",
      "RIBOnRedis", "RIB", "LSDBOnRedis", "PEERING"};
  return names[static_cast<std::size_t>(kind)];
}

struct RegisteredThread {
  std::string_view name;
  ScopedThread handle;
  // The peer a peer thread serves: its thread is joined once the peer has
  // been collected, long before the node stops.
  std::optional<rift_extended_structures::uniqueid::UniqueSystemID> peer;
};
// The node's threads in the order they were started.
using ThreadList = std::vector<RegisteredThread>;

inline void register_subsystem_thread(ThreadList& threads, ComponentKind kind, ScopedThread handle) {
  threads.push_back(RegisteredThread{display_name(kind), std::move(handle), std::nullopt});
}

inline void register_peer_thread(ThreadList& threads, rift_extended_structures::uniqueid::UniqueSystemID peer,
                                 ScopedThread handle) {
  threads.push_back(RegisteredThread{display_name(ComponentKind::Peer), std::move(handle), peer});
}

// Logs "registering <label> on Token(n)" and registers the receiving end
// readable and edge-triggered.
template <class T>
rift_foundation::Result<void, rift_foundation::ComponentError<>> register_channel(
    const rift_foundation::runtime::Logger& log, rift_foundation::runtime::Poll& poll,
    const rift_foundation::runtime::Receiver<T>& rx, rift_foundation::runtime::Token token) {
  log.debug("registering {} on {}", T::name(), token);
  if (auto r = poll.register_(rx, token, rift_foundation::miochannelread::CHANNEL_INTEREST,
                              rift_foundation::miochannelread::CHANNEL_OPT);
      !r.ok()) {
    return rift_foundation::err(
        rift_foundation::ComponentError<>(rift_foundation::component_error::CannotMIORegister{std::move(r).error()}));
  }
  return {};
}

}  // namespace rift_node::runhelpers
