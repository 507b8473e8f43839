// What a running node works with besides its record: its poll and tokens,
// its ends of the component links, the threads it started, the shared Redis
// connection and the shared flood-reduction value. Made on the node's thread
// when the node starts running and released when it stops.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/shared_slot.hpp"
#include "rift_node/node.hpp"
#include "rift_node/peer_table.hpp"
#include "rift_node/runhelpers.hpp"
#include "rift_node/runhelpers_register.hpp"
#include "rift_node/subsystem_channels.hpp"
#include "rift_node/tokens.hpp"

namespace rift_node {

// What a running node asks of the system on its own schedule, and a test
// can have refused (see RunContext::refuse).
enum class Refusable {
  StatisticsWriter,
  GarbageCollectionTimer,
  LastResortTimer,
  PeerRegistration,
  PeerRearm,
  ConfigTaskRearm
};

// Room for the eight component threads.
inline constexpr std::size_t COMPONENT_THREADS = 8;

struct RunContext {
  rift_foundation::runtime::Poll poll;
  std::unique_ptr<Node> node;
  NodeSubSystemsTokens tokens;
  // Quitted peers' records, released by the garbage-collection timer.
  PeersGarbage peersgarbage;
  SubsystemChannels channels;
  runhelpers::ThreadList threads;
  // None without a Redis URL or when the server could not be opened.
  rift_foundation::models::redispublisher::SharedRedisConnection redis;
  rift_foundation::SharedFloodReduction flood_reduction;
  runhelpers::ActionNames action_names;
  // Tests only; empty in every real run. The error the system gives in
  // place of starting the Redis connection's writer thread, arming the node
  // timer or registering a peer's channel, or after a peer's or a
  // configuration connection's channel was re-armed following a read:
  // nothing real makes thread creation, a working timer descriptor or poll
  // refuse these on cue, and the node must still stop every thread it
  // started, or answer the request it read, when they are refused.
  std::function<std::optional<rift_foundation::IoError>(Refusable)> refuse{};
};

// The first steps of running a node: an empty flood-reduction value, the
// link action names, a new poll, fresh tokens, no component links yet, and
// the node's Redis server opened and checked when it has a URL. Fails when
// the system refuses the poll or the thread that writes to Redis.
rift_foundation::Result<RunContext, rift_foundation::ComponentError<>> prepare_run_context(
    std::unique_ptr<Node> node, std::function<std::optional<rift_foundation::IoError>(Refusable)> refuse = {});

}  // namespace rift_node
