// The node's side of one peer's life: a state machine that tells the LSDB,
// ZTP and the peer's thread what they must do for the peer (create, start,
// stop, go idle, quit) and waits for their confirmations before moving on.
// It runs on the node thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/enum_array.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_node::nodepeering {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::ipc::ChannelPair;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::FromZTPIPCMessage;
using rift_foundation::runtime::Logger;

enum class PeeringStates : uint8_t {
  Init = 0,
  Creating = 1,
  Created = 2,
  CreatingStartPending = 3,
  CreatingIdlePending = 4,
  StartSent = 5,
  IdlesSent = 6,
  Quit = 7,
};

enum class PeeringEvents : uint8_t {
  None = 0,
  PeerCreateInterface = 1,
  PeerStartInterface = 2,
  PeerStopInterface = 3,
  SendIdles = 4,
  PeerConfirmedCreate = 5,
  LSDBConfirmedPeerCreate = 6,
  ZTPConfirmedPeerCreate = 7,
  AllConfirmedCreate = 8,
  PeerConfirmedIdle = 9,
  LSDBConfirmedPeerIdle = 10,
  ZTPConfirmedPeerIdle = 11,
  AllConfirmedIdle = 12,
};

enum class PeeringErrors : uint8_t {
  None = 0,
  WrongTransitionArgumentType = 1,
  CannotSendStopInterfaceToNode = 2,
  CannotSendStartInterfaceToNode = 3,
  CannotSendCreate = 4,
  CannotSendIdle = 5,
  CannotSendQuit = 6,
};

std::string_view to_string(PeeringStates s);
std::string_view to_string(PeeringEvents e);
std::string_view to_string(PeeringErrors e);

// Who confirmed; Preset is set by the machine itself when it is built.
enum class ConfirmationSlot : uint8_t { Preset = 0, Peer = 1, ZTP = 2, LSDB = 3 };

// One flag per confirming party; an index beyond LSDB is a broken invariant
// that ends the process with "<array name>: index out of bound".
class ConfirmationFlags : public rift_foundation::EnumArray<ConfirmationSlot, bool, 4> {
 public:
  explicit ConfirmationFlags(std::string_view name) : EnumArray(name, false) {
    (*this)[ConfirmationSlot::Preset] = true;
  }
  // All four parties have confirmed.
  bool complete() const;
};

struct CreatedState : ConfirmationFlags {
  CreatedState() : ConfirmationFlags("CreatedState") {}
};
struct IdledState : ConfirmationFlags {
  IdledState() : ConfirmationFlags("IdledState") {}
};

// The node's own ends of its links with a peer, the LSDB and ZTP.
using NodePeerChannels = ChannelPair<FromNodeIPCMessage, FromPeerIPCMessage>;
using NodeLSDBChannels = ChannelPair<FromNodeIPCMessage, FromLSDBIPCMessage>;
using NodeZTPChannels = ChannelPair<FromNodeIPCMessage, FromZTPIPCMessage>;

// The LSDB's and ZTP's ends of their links with a new peer: the argument of
// PeerCreateInterface, handed on to them with CreatePeer.
struct PeerCreateChannels {
  ChannelPair<FromLSDBIPCMessage, FromPeerIPCMessage> lsdb;
  ChannelPair<FromZTPIPCMessage, FromPeerIPCMessage> ztp;
};

struct PeeringFSMExtendedState {
  Logger log;
  std::string name;
  UniqueSystemID peerid;
  // Shared with the node's own structures on the node thread, never locked.
  std::shared_ptr<NodePeerChannels> node2peerchannels;
  std::shared_ptr<NodeLSDBChannels> node2lsdbchannels;
  std::shared_ptr<NodeZTPChannels> node2ztpchannels;
  CreatedState createdstate;
  IdledState idledstate;
};

using PeeringMachine = rift_foundation::runtime::StateMachine<PeeringStates, PeeringEvents, PeerCreateChannels,
                                                              PeeringFSMExtendedState, PeeringErrors>;
// InternalError(event, state, error) or NoTransition(event, state).
using PeeringFSMError = PeeringMachine::Error;
using PeeringResult = rift_foundation::Result<void, PeeringFSMError>;

class PeeringFSM {
 public:
  // Starts in Init; the peer's name is also the machine's name.
  PeeringFSM(const Logger& log, std::shared_ptr<NodePeerChannels> node2peerchannels,
             std::shared_ptr<NodeLSDBChannels> node2lsdbchannels, std::shared_ptr<NodeZTPChannels> node2ztpchannels,
             UniqueSystemID peerid, std::string name);
  PeeringFSM(PeeringFSM&&) noexcept = default;
  PeeringFSM& operator=(PeeringFSM&&) noexcept = default;

  // Each queues its event and processes the queue (process_events).
  PeeringResult create_interface(PeerCreateChannels channels);
  PeeringResult start_interface();
  PeeringResult stop_interface();
  PeeringResult send_idles();
  PeeringResult lsdb_confirmed_create();
  PeeringResult ztp_confirmed_create();
  PeeringResult peer_confirmed_idle();
  PeeringResult lsdb_confirmed_idle();
  PeeringResult ztp_confirmed_idle();

  // Processes in passes: a pass handles every event queued when it began,
  // all of them even after a failure; events raised during a pass wait for
  // the next one. A pass with failures ends the run with its last failure
  // and leaves what it raised queued.
  PeeringResult process_events(std::vector<PeeringMachine::Queued> events);

  const std::string& name() const { return machine_.name(); }
  UniqueSystemID peerid() const { return machine_.extended().peerid; }
  PeeringStates state() const { return machine_.state(); }
  bool is_quit() const { return state() == PeeringStates::Quit; }
  const CreatedState& createdstate() const { return machine_.extended().createdstate; }
  const IdledState& idledstate() const { return machine_.extended().idledstate; }
  // Events raised by a failing pass and not processed yet.
  std::size_t queued() const { return machine_.queued(); }
  const PeeringMachine& machine() const { return machine_; }

  // The node reads the peer's messages on this pair's receiver.
  std::shared_ptr<NodePeerChannels> peer_channels() const { return machine_.extended().node2peerchannels; }
  rift_foundation::runtime::Sender<FromNodeIPCMessage> peer_sender() const {
    return machine_.extended().node2peerchannels->tx();
  }

  // Copies of the peer's own senders to the LSDB and ZTP, held for as long
  // as the node holds the peer. A peer that fails then closes only its link
  // to the node, which stops the node in order; were its links to the LSDB
  // and ZTP closed with it, ZTP would end on the disconnection and take
  // every other peer of the node with it, each reporting the loss as its
  // own failure.
  void hold_peer_senders(rift_foundation::runtime::Sender<FromPeerIPCMessage> to_lsdb,
                         rift_foundation::runtime::Sender<FromPeerIPCMessage> to_ztp) {
    held_.emplace(HeldSenders{std::move(to_lsdb), std::move(to_ztp)});
  }

 private:
  struct HeldSenders {
    rift_foundation::runtime::Sender<FromPeerIPCMessage> to_lsdb;
    rift_foundation::runtime::Sender<FromPeerIPCMessage> to_ztp;
  };
  PeeringMachine machine_;
  std::optional<HeldSenders> held_;
};

}  // namespace rift_node::nodepeering

template <class E>
  requires(std::is_same_v<E, rift_node::nodepeering::PeeringStates> ||
           std::is_same_v<E, rift_node::nodepeering::PeeringEvents> ||
           std::is_same_v<E, rift_node::nodepeering::PeeringErrors>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_node::nodepeering::to_string(e), ctx);
  }
};
