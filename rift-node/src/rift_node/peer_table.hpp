// The node's peer table: one peering state machine per live peer, fed with
// the confirmations of the LSDB, ZTP and the peer thread. A peer whose
// machine has quit leaves the table, the poll and the thread channels, and
// its record waits in the garbage list for the next collection.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_node/node_channels.hpp"
#include "rift_node/nodepeering.hpp"

namespace rift_node {

using rift_extended_structures::uniqueid::UniqueSystemID;

struct PeerIdHash {
  std::size_t operator()(UniqueSystemID id) const noexcept { return std::hash<uint64_t>{}(id.raw()); }
};

// Keyed by the peer's id, which is also its poll token.
using PeerTable = std::unordered_map<UniqueSystemID, nodepeering::PeeringFSM, PeerIdHash>;
// Records of quitted peers, released by the garbage-collection timer.
using PeersGarbage = std::vector<nodepeering::PeeringFSM>;

using NodeResult = rift_foundation::Result<void, rift_foundation::ComponentError<>>;

enum class CreateConfirmation { ZTP, LSDB };
enum class IdleConfirmation { ZTP, LSDB, Peer };

// Feeds one creation confirmation to the peer's machine. A peer not in the
// table is only logged (on the node's messaging logger); a machine failure
// is FSMError(peer name, error).
NodeResult confirm_peer_created(PeerTable& peers, const rift_foundation::runtime::Logger& messaging,
                                CreateConfirmation from, UniqueSystemID peer);

// Feeds one idle confirmation like confirm_peer_created; when the machine
// has reached Quit, takes the peer's receiver off the poll, moves its record
// to `garbage` and drops its sender from `threadchannels`.
NodeResult confirm_peer_idle(PeerTable& peers, const rift_foundation::runtime::Logger& messaging,
                             IdleConfirmation from, UniqueSystemID peer, rift_foundation::runtime::Poll& poll,
                             ThreadChannels& threadchannels, PeersGarbage& garbage);

}  // namespace rift_node
