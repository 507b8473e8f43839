/*
 * Drives one peer's creation, start, stop and teardown from the node's side. build_table registers
 * the transitions and entry actions of a PeeringMachine, and each public PeeringFSM call wraps one
 * event in a queue and hands it to the machine. Actions send messages over the node's channels to
 * the LSDB, ZTP and the peer's thread, and count confirmations in the CreatedState and IdledState
 * flags of the extended state. A full set of create confirmations raises AllConfirmedCreate, which
 * lands in Created, StartSent or IdlesSent depending on whether a start or idle request arrived
 * meanwhile. A full set of idle confirmations raises AllConfirmedIdle and ends in Quit; only Init
 * accepts PeerCreateInterface, so create must come first.
 */
#include "rift_node/nodepeering.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_node::nodepeering {

namespace {

using rift_foundation::err;
using rift_foundation::ipc::MoveToIdle;
using rift_foundation::ipc::Node2LSDB;
using rift_foundation::ipc::Node2Peering;
using rift_foundation::ipc::Node2ZTP;
using rift_foundation::ipc::Quit;
using rift_foundation::runtime::Level;
using States = PeeringStates;
using Events = PeeringEvents;
using Errors = PeeringErrors;
using Ext = PeeringFSMExtendedState;
using Arg = std::optional<PeerCreateChannels>;
using ActionResult = PeeringMachine::ActionResult;
using Raised = PeeringMachine::Raised;

// Turns an action's failure into an internal machine error; the event and state recorded are
// exactly what the caller passes, not necessarily those the action was invoked with.
ActionResult failed(Events event, States state, Errors error) {
  return err(PeeringFSMError::internal(event, state, error));
}

// Wraps any of the node's message kinds into FromNodeIPCMessage and keeps only whether the send
// succeeded, dropping the error detail.
template <class M>
bool sent(const rift_foundation::runtime::Sender<FromNodeIPCMessage>& tx, M message) {
  return tx.send(FromNodeIPCMessage{std::move(message)}).ok();
}

// Tells the LSDB and ZTP of the new peer and hands them their channel ends;
// the peer itself counts as confirmed once both creates are out.
ActionResult sendcreate(Ext& x, Events event, Arg arg, States) {
  // Only PeerCreateInterface is queued with channels (see one below); the same event queued
  // without them fails here before anything is sent.
  if (!arg) return failed(event, States::Init, Errors::WrongTransitionArgumentType);
  // The LSDB is told first; if this send fails, ZTP is never told, and both failures report Init
  // as the state.
  if (!sent(x.node2lsdbchannels->tx(), Node2LSDB{Node2LSDB::CreatePeer{x.name, x.peerid, std::move(arg->lsdb)}})) {
    return failed(event, States::Init, Errors::CannotSendCreate);
  }
  if (!sent(x.node2ztpchannels->tx(), Node2ZTP{Node2ZTP::CreatePeer{x.name, x.peerid, std::move(arg->ztp)}})) {
    return failed(event, States::Init, Errors::CannotSendCreate);
  }
  // Raising PeerConfirmedCreate fills the Peer slot on the next pass, so right after create the
  // flags hold Preset and Peer and wait only for LSDB and ZTP.
  return Raised{Events::PeerConfirmedCreate};
}

// Used where the state change alone matters; any message owed on the way is sent by the target
// state's entry action.
ActionResult donothing(Ext&, Events, Arg, States) { return Raised{}; }

// Binds the action to one slot so all confirmation rows share one body. Example: flags hold Preset
// and Peer, LSDB arrives (three of four), ZTP arrives (complete), AllConfirmedCreate is raised. A
// repeated confirmation only sets an already true flag.
PeeringMachine::Action confirmed_created(ConfirmationSlot slot) {
  return [slot](Ext& x, Events, Arg, States) -> ActionResult {
    x.createdstate[slot] = true;
    return x.createdstate.complete() ? Raised{Events::AllConfirmedCreate} : Raised{};
  };
}

// Same counting for the idle phase; Preset is already true, so AllConfirmedIdle is raised once
// Peer, ZTP and LSDB have all confirmed, in any order.
PeeringMachine::Action confirmed_idled(ConfirmationSlot slot) {
  return [slot](Ext& x, Events event, Arg, States) -> ActionResult {
    x.idledstate[slot] = true;
    // Checking the level first skips the debug call entirely when debug logging is off.
    if (x.log.enabled(Level::Debug)) x.log.debug("processing event: {} on {}", event, x.peerid.debug());
    return x.idledstate.complete() ? Raised{Events::AllConfirmedIdle} : Raised{};
  };
}

// Only the StartSent to Created row on stop runs this; a start still parked in
// CreatingStartPending was never sent, so undoing it sends nothing.
ActionResult send_stop(Ext& x, Events event, Arg, States) {
  if (!sent(x.node2peerchannels->tx(), Node2Peering{Node2Peering::StopInterface{}})) {
    return failed(event, States::StartSent, Errors::CannotSendStopInterfaceToNode);
  }
  return Raised{};
}

// Runs on the IdlesSent to Quit row; entering Quit then tells the LSDB and ZTP to quit the peer.
ActionResult send_quit(Ext& x, Events, Arg, States) {
  if (!sent(x.node2peerchannels->tx(), Quit{})) {
    return failed(Events::AllConfirmedIdle, States::IdlesSent, Errors::CannotSendQuit);
  }
  return Raised{};
}

// Entry action of StartSent, so it runs however StartSent is reached: from Created, or straight
// out of CreatingStartPending once creation completes.
ActionResult sendstart(Ext& x, Events, Arg, States) {
  if (!sent(x.node2peerchannels->tx(), Node2Peering{Node2Peering::StartInterface{}})) {
    return failed(Events::None, States::StartSent, Errors::CannotSendStartInterfaceToNode);
  }
  return Raised{};
}

ActionResult send_out_idles(Ext& x, Events, Arg, States) {
  // The sends are chained with ||, so the first failure skips the rest; a failed MoveToIdle to the
  // peer leaves the LSDB and ZTP untold.
  if (!sent(x.node2peerchannels->tx(), MoveToIdle{}) ||
      !sent(x.node2lsdbchannels->tx(), Node2LSDB{Node2LSDB::MovePeerToIdle{x.peerid}}) ||
      !sent(x.node2ztpchannels->tx(), Node2ZTP{Node2ZTP::MovePeerToIdle{x.peerid}})) {
    return failed(Events::None, States::IdlesSent, Errors::CannotSendIdle);
  }
  return Raised{};
}

// Entry action of Quit; the LSDB is told before ZTP, and a failed LSDB send skips ZTP.
ActionResult send_out_quits(Ext& x, Events, Arg, States) {
  if (!sent(x.node2lsdbchannels->tx(), Node2LSDB{Node2LSDB::QuitPeer{x.peerid}}) ||
      !sent(x.node2ztpchannels->tx(), Node2ZTP{Node2ZTP::QuitPeer{x.peerid}})) {
    return failed(Events::None, States::Quit, Errors::CannotSendQuit);
  }
  return Raised{};
}

// Any event without a row for the current state has no transition. All three creating states take
// every create confirmation, so counting goes on while a start or idle request waits.
void build_table(PeeringMachine& m) {
  using S = States;
  using E = Events;
  using C = ConfirmationSlot;
  RIFT_ASSERT(m.add_transition(S::Init, E::PeerCreateInterface, S::Creating, sendcreate, "send_out_creates"));
  RIFT_ASSERT(m.add_transition(S::Creating, E::SendIdles, S::CreatingIdlePending, donothing));
  // A start during creation is parked in CreatingStartPending and only sent once every create is
  // confirmed, through the AllConfirmedCreate row below.
  RIFT_ASSERT(m.add_transition(S::Creating, E::PeerStartInterface, S::CreatingStartPending, donothing));
  RIFT_ASSERT(m.add_transition(S::CreatingStartPending, E::PeerStopInterface, S::Creating, donothing));
  // An idle request replaces a parked start, which is then never sent.
  RIFT_ASSERT(m.add_transition(S::CreatingStartPending, E::SendIdles, S::CreatingIdlePending, donothing));
  RIFT_ASSERT(m.add_transition(S::Creating, E::AllConfirmedCreate, S::Created, donothing));
  RIFT_ASSERT(m.add_transition(S::CreatingIdlePending, E::AllConfirmedCreate, S::IdlesSent, donothing));
  RIFT_ASSERT(m.add_transition(S::CreatingStartPending, E::AllConfirmedCreate, S::StartSent, donothing));
  RIFT_ASSERT(m.add_transition(S::Created, E::PeerStartInterface, S::StartSent, donothing));
  RIFT_ASSERT(m.add_transition(S::StartSent, E::PeerStartInterface, S::StartSent, donothing));
  RIFT_ASSERT(m.add_transition(S::Created, E::PeerStopInterface, S::Created, donothing));
  RIFT_ASSERT(m.add_transition(S::StartSent, E::PeerStopInterface, S::Created, send_stop, "send_stop"));
  RIFT_ASSERT(m.add_transition(S::StartSent, E::SendIdles, S::IdlesSent, donothing));
  RIFT_ASSERT(m.add_transition(S::Created, E::SendIdles, S::IdlesSent, donothing));
  RIFT_ASSERT(m.add_transition(S::IdlesSent, E::LSDBConfirmedPeerIdle, S::IdlesSent, confirmed_idled(C::LSDB)));
  RIFT_ASSERT(m.add_transition(S::IdlesSent, E::ZTPConfirmedPeerIdle, S::IdlesSent, confirmed_idled(C::ZTP)));
  RIFT_ASSERT(m.add_transition(S::IdlesSent, E::PeerConfirmedIdle, S::IdlesSent, confirmed_idled(C::Peer)));
  for (const S creating : {S::CreatingIdlePending, S::CreatingStartPending, S::Creating}) {
    RIFT_ASSERT(m.add_transition(creating, E::LSDBConfirmedPeerCreate, creating, confirmed_created(C::LSDB)));
    RIFT_ASSERT(m.add_transition(creating, E::ZTPConfirmedPeerCreate, creating, confirmed_created(C::ZTP)));
    RIFT_ASSERT(m.add_transition(creating, E::PeerConfirmedCreate, creating, confirmed_created(C::Peer)));
  }
  // IdlesSent is left only through this row; start and stop requests have no row in IdlesSent or
  // Quit.
  RIFT_ASSERT(m.add_transition(S::IdlesSent, E::AllConfirmedIdle, S::Quit, send_quit, "send_quit"));

  RIFT_ASSERT(m.add_entry(S::StartSent, sendstart, "send_start"));
  RIFT_ASSERT(m.add_entry(S::IdlesSent, send_out_idles, "send_out_idles"));
  RIFT_ASSERT(m.add_entry(S::Quit, send_out_quits, "send_out_quits"));
}

}  // namespace

// The arrays are indexed by the enum's numeric value, so their order and size must track the enums
// in the header; at() throws std::out_of_range for a value past the end.
std::string_view to_string(PeeringStates s) {
  static constexpr std::array<std::string_view, 8> names = {
      "Init", "Creating", "Created", "CreatingStartPending", "CreatingIdlePending", "StartSent", "IdlesSent", "Quit"};
  return names.at(static_cast<std::size_t>(s));
}

std::string_view to_string(PeeringEvents e) {
  static constexpr std::array<std::string_view, 13> names = {
      "None",                   "PeerCreateInterface", "PeerStartInterface",    "PeerStopInterface",
      "SendIdles",              "PeerConfirmedCreate", "LSDBConfirmedPeerCreate", "ZTPConfirmedPeerCreate",
      "AllConfirmedCreate",     "PeerConfirmedIdle",   "LSDBConfirmedPeerIdle", "ZTPConfirmedPeerIdle",
      "AllConfirmedIdle"};
  return names.at(static_cast<std::size_t>(e));
}

std::string_view to_string(PeeringErrors e) {
  static constexpr std::array<std::string_view, 7> names = {"None",
                                                            "WrongTransitionArgumentType",
                                                            "CannotSendStopInterfaceToNode",
                                                            "CannotSendStartInterfaceToNode",
                                                            "CannotSendCreate",
                                                            "CannotSendIdle",
                                                            "CannotSendQuit"};
  return names.at(static_cast<std::size_t>(e));
}

// Includes Preset, which the constructor sets true, so in practice it tests Peer, ZTP and LSDB.
bool ConfirmationFlags::complete() const {
  return std::all_of(begin(), end(), [](bool confirmed) { return confirmed; });
}

// The machine starts in Init with fresh flags, and the table is filled before any event can be
// processed.
PeeringFSM::PeeringFSM(const Logger& log, std::shared_ptr<NodePeerChannels> node2peerchannels,
                       std::shared_ptr<NodeLSDBChannels> node2lsdbchannels,
                       std::shared_ptr<NodeZTPChannels> node2ztpchannels, UniqueSystemID peerid, std::string name)
    : machine_(name, PeeringStates::Init,
               PeeringFSMExtendedState{log, name, peerid, std::move(node2peerchannels), std::move(node2lsdbchannels),
                                       std::move(node2ztpchannels), CreatedState{}, IdledState{}},
               log) {
  build_table(machine_);
}

PeeringResult PeeringFSM::process_events(std::vector<PeeringMachine::Queued> events) {
  return machine_.process_events(std::move(events));
}

namespace {
// Builds a one-event queue; only create_interface supplies the argument, every other call passes
// none.
std::vector<PeeringMachine::Queued> one(PeeringEvents event, std::optional<PeerCreateChannels> arg = std::nullopt) {
  std::vector<PeeringMachine::Queued> events;
  events.emplace_back(event, std::move(arg));
  return events;
}
}  // namespace

PeeringResult PeeringFSM::create_interface(PeerCreateChannels channels) {
  return process_events(one(PeeringEvents::PeerCreateInterface, std::move(channels)));
}
PeeringResult PeeringFSM::start_interface() { return process_events(one(PeeringEvents::PeerStartInterface)); }
PeeringResult PeeringFSM::stop_interface() { return process_events(one(PeeringEvents::PeerStopInterface)); }
PeeringResult PeeringFSM::send_idles() { return process_events(one(PeeringEvents::SendIdles)); }
PeeringResult PeeringFSM::lsdb_confirmed_create() {
  return process_events(one(PeeringEvents::LSDBConfirmedPeerCreate));
}
PeeringResult PeeringFSM::ztp_confirmed_create() { return process_events(one(PeeringEvents::ZTPConfirmedPeerCreate)); }
PeeringResult PeeringFSM::peer_confirmed_idle() { return process_events(one(PeeringEvents::PeerConfirmedIdle)); }
PeeringResult PeeringFSM::lsdb_confirmed_idle() { return process_events(one(PeeringEvents::LSDBConfirmedPeerIdle)); }
PeeringResult PeeringFSM::ztp_confirmed_idle() { return process_events(one(PeeringEvents::ZTPConfirmedPeerIdle)); }

}  // namespace rift_node::nodepeering
