// What the node's main loop keeps while it runs: its poll events and timer,
// the channels of its running threads and pending configuration requests,
// the threads it started, the tokens of components that stay silent until
// shutdown, the queued internal events and the result that ends the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_node/internal_events.hpp"
#include "rift_node/node_channels.hpp"
#include "rift_node/peer_table.hpp"
#include "rift_node/runhelpers_register.hpp"
#include "rift_node/tokens.hpp"

namespace rift_node {

inline constexpr std::size_t NODE_EVENTS = 16;
// The node timer: 1 s ticks, 5 slots, room for 5 time-outs, each carrying
// the token it stands for.
inline constexpr std::chrono::seconds NODE_TIMER_TICK{1};
inline constexpr std::size_t NODE_TIMER_SLOTS = 5;
inline constexpr std::size_t NODE_TIMER_CAPACITY = 5;
inline constexpr std::chrono::seconds PEERS_GARBAGE_COLLECT_INTERVAL{5};
inline constexpr std::chrono::seconds LAST_RESORT_TIMEOUT{5};

using NodeTimer = rift_foundation::runtime::PollTimer<rift_foundation::runtime::Token>;

// Tokens of the components that send the node nothing before shutdown
// (SPF, SPO, RIB, FRE and the two persistence threads), with their names.
using SilentTokens = std::unordered_map<rift_foundation::runtime::Token, std::string_view>;
SilentTokens make_silent_tokens(const NodeSubSystemsTokens& tokens);

struct LoopState {
  rift_foundation::runtime::Events events{NODE_EVENTS};
  std::optional<NodeTimer> timer;
  ThriftConfigThreadChannels thriftconfigthreadchannels;
  ThreadChannels threadchannels;
  runhelpers::ThreadList subsystemthreads;
  // The peers the starter (the topology) created: nobody but the node's
  // end can tell the starter that one of them failed.
  std::unordered_set<rift_foundation::runtime::Token> starter_peers;
  // Peers collected whose threads have not been joined yet.
  std::unordered_set<UniqueSystemID, PeerIdHash> collectedpeers;
  SilentTokens silenttokens;
  // A stack: the event queued last runs first.
  std::vector<NodeInternalEvent> internalevents;
  // Empty, or the latest handler result (NormalExit or an error).
  std::optional<rift_foundation::ComponentError<>> result;
  // The main phase ends after the current batch of readiness events.
  bool stop = false;
};

}  // namespace rift_node
