/*
 * Routes creation and idle confirmations from the LSDB, ZTP or peer thread to the matching peer's
 * PeeringFSM and turns a machine failure into an FSMError named after the peer. When an idle
 * confirmation leaves the machine in Quit, the peer is taken off the poll, moved out of the table
 * into the garbage list and dropped from the thread channels.
 */
#include "rift_node/peer_table.hpp"

#include <utility>

namespace rift_node {

namespace {

using rift_foundation::err;
using rift_foundation::component_error::FSMError;
using rift_foundation::runtime::Logger;
using nodepeering::PeeringFSM;
using nodepeering::PeeringResult;

PeeringResult feed(PeeringFSM& fsm, CreateConfirmation from) {
  return from == CreateConfirmation::ZTP ? fsm.ztp_confirmed_create() : fsm.lsdb_confirmed_create();
}

PeeringResult feed(PeeringFSM& fsm, IdleConfirmation from) {
  switch (from) {
    case IdleConfirmation::ZTP:
      return fsm.ztp_confirmed_idle();
    case IdleConfirmation::LSDB:
      return fsm.lsdb_confirmed_idle();
    case IdleConfirmation::Peer:
      break;
  }
  // IdleConfirmation::Peer, like any value outside the three cases, reaches the peer's own
  // confirmation.
  return fsm.peer_confirmed_idle();
}

// The peer's machine after feeding it, or none when the peer is unknown
// (logged) or the machine failed (`failure` set).
template <class From>
PeeringFSM* confirm(PeerTable& peers, const Logger& messaging, From from, UniqueSystemID peer, NodeResult& failure) {
  auto found = peers.find(peer);
  // An unknown peer only logs and leaves failure untouched, so the caller's result does not report
  // it.
  if (found == peers.end()) {
    messaging.error("peer with token {} not found", peer.into_token());
    return nullptr;
  }
  if (auto r = feed(found->second, from); !r.ok()) {
    failure = err(FSMError{found->second.name(), r.error().to_string()});
    return nullptr;
  }
  return &found->second;
}

}  // namespace

NodeResult confirm_peer_created(PeerTable& peers, const Logger& messaging, CreateConfirmation from,
                                UniqueSystemID peer) {
  NodeResult result;
  confirm(peers, messaging, from, peer, result);
  return result;
}

NodeResult confirm_peer_idle(PeerTable& peers, const Logger& messaging, IdleConfirmation from, UniqueSystemID peer,
                             rift_foundation::runtime::Poll& poll, ThreadChannels& threadchannels,
                             PeersGarbage& garbage) {
  NodeResult result;
  PeeringFSM* fsm = confirm(peers, messaging, from, peer, result);
  // fsm points into the table; it is used only before the entry is extracted, after which it
  // refers to no table entry.
  if (fsm == nullptr || !fsm->is_quit()) return result;

  // The peer has quit; nothing it might still send matters.
  (void)poll.deregister(fsm->peer_channels()->rx());
  if (messaging.enabled(rift_foundation::runtime::Level::Debug)) {
    messaging.debug("peer {} sent quit and scheduled for garbage collection", peer.into_token());
  }
  // The record moves to garbage rather than being destroyed here, so its channels and held senders
  // stay alive until the collection.
  if (auto node = peers.extract(peer)) garbage.push_back(std::move(node.mapped()));
  // The thread channels are keyed by the same token as the poll and the table.
  threadchannels.erase(peer.into_token());
  return result;
}

}  // namespace rift_node
