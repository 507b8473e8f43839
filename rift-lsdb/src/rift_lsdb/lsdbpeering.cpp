/*
 * Drives a small state machine that follows one peer for the LSDB. The constructor fills the
 * transition table, attaches entry actions that message the node on entering Started and Idled,
 * and feeds Start at once. Each public method wraps one event and passes any argument to the
 * machine's feed. The actions store or clear the neighbour reference, its level and the TIE filter
 * in the extended state. The free helpers upgrade a weak neighbour reference and read the record
 * under its own lock.
 */
#include "rift_lsdb/lsdbpeering.hpp"

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_lsdb::lsdbpeering {

std::string_view to_string(PeeringStates s) {
  switch (s) {
    case PeeringStates::Init: return "Init";
    case PeeringStates::Started: return "Started";
    case PeeringStates::PeerIsUp: return "PeerIsUp";
    case PeeringStates::PeerIsDown: return "PeerIsDown";
    case PeeringStates::Idled: return "Idled";
    case PeeringStates::Quit: return "Quit";
  }
  // Reached only by a value outside the enumerators, which an enum class does not rule out; the
  // fmt formatter in the header prints this name.
  return "?";
}

std::string_view to_string(PeeringEvents e) {
  switch (e) {
    case PeeringEvents::None: return "None";
    case PeeringEvents::Start: return "Start";
    case PeeringEvents::PeerUp: return "PeerUp";
    case PeeringEvents::PeerNeighborChange: return "PeerNeighborChange";
    case PeeringEvents::PeerDown: return "PeerDown";
    case PeeringEvents::Idle: return "Idle";
    case PeeringEvents::Quit: return "Quit";
  }
  return "?";
}

std::string_view to_string(PeeringErrors e) {
  switch (e) {
    case PeeringErrors::WrongTransitionArgumentType: return "WrongTransitionArgumentType";
    case PeeringErrors::CannotSendIdleToNode: return "CannotSendIdleToNode";
    case PeeringErrors::CannotSendCreateToNode: return "CannotSendCreateToNode";
  }
  return "?";
}

namespace {

using S = PeeringStates;
using E = PeeringEvents;
using Ext = PeeringFSMExtendedState;
using ActionResult = PeeringFSM::ActionResult;
using Arg = std::optional<PeeringTransitionArguments>;

// None both when the record is gone and when its level is unset.
std::optional<uint16_t> level_of(const WeakAsyncObjectRef<Neighbor>& neighbor) {
  auto strong = neighbor.upgrade();
  if (!strong) return std::nullopt;
  return strong->with([](const Neighbor& n) { return n.level; });
}

// Action for PeerUp from Started or PeerIsDown. An argument of any other kind fails the feed with
// WrongTransitionArgumentType. An absent filter leaves tie_filter as it was. The level is read
// only while the record still upgrades, but the weak reference is stored either way.
ActionResult peering_connecting(Ext& ext, E, Arg arg, S from) {
  auto* up = arg ? std::get_if<PeerUpArgument>(&*arg) : nullptr;
  if (!up) return rift_foundation::err(PeeringFSMError::internal(E::PeerUp, from, PeeringErrors::WrongTransitionArgumentType));
  if (up->filter) ext.tie_filter = std::move(up->filter);
  if (auto strong = up->neighbor.upgrade()) ext.last_level = strong->with([](const Neighbor& n) { return n.level; });
  ext.remote_weakref = std::move(up->neighbor);
  return PeeringFSM::Raised{};
}

ActionResult neighbor_changed(Ext& ext, E, Arg arg, S) {
  auto* change = arg ? std::get_if<PeerNeighborChangeArgument>(&*arg) : nullptr;
  if (!change) {
    return rift_foundation::err(
        PeeringFSMError::internal(E::PeerNeighborChange, S::PeerIsUp, PeeringErrors::WrongTransitionArgumentType));
  }
  // A record that no longer upgrades keeps the previous level, while the reference is still
  // replaced.
  if (change->neighbor.upgrade()) ext.last_level = level_of(change->neighbor);
  ext.remote_weakref = std::move(change->neighbor);
  return PeeringFSM::Raised{};
}

// Used on PeerIsUp to PeerIsDown and on every move to Idled or Quit, so the neighbour, level and
// filter are set only in PeerIsUp.
ActionResult clear(Ext& ext, E, Arg, S) {
  ext.remote_weakref.reset();
  ext.last_level.reset();
  ext.tie_filter.reset();
  return PeeringFSM::Raised{};
}

// Started has not yet seen PeerUp, so nothing is stored and nothing needs clearing; the machine
// still reaches PeerIsDown.
ActionResult spurious(Ext& ext, E, Arg, S) {
  ext.log.error("spurious transition: Started->PeerDown, under investigation");
  return PeeringFSM::Raised{};
}

// Serves the self-loops that ignore their event and the Init to Started move.
ActionResult nothing(Ext&, E, Arg, S) { return PeeringFSM::Raised{}; }

// Entry action for Started. When the constructor's Start runs it, a refused send fails the feed,
// which the constructor turns into a fatal stop.
ActionResult send_created_to_node(Ext& ext, E, Arg, S) {
  if (!ext.tx_to_node.send(ipc::LSDB2Node{ipc::PeerCreated2Node{ext.id}}).ok()) {
    return rift_foundation::err(PeeringFSMError::internal(E::None, S::Started, PeeringErrors::CannotSendCreateToNode));
  }
  return PeeringFSM::Raised{};
}

// Entry action for Idled, reached by Idle from Started, PeerIsUp or PeerIsDown.
ActionResult send_idle_to_node(Ext& ext, E, Arg, S) {
  if (!ext.tx_to_node.send(ipc::LSDB2Node{ipc::PeerIdle2Node{ext.id}}).ok()) {
    return rift_foundation::err(PeeringFSMError::internal(E::Idle, S::Idled, PeeringErrors::CannotSendIdleToNode));
  }
  return PeeringFSM::Raised{};
}

// A row the machine refuses ends the process. The message names the from state, the event and the
// to state, so a bad table shows up at construction.
void add(PeeringFSM& fsm, S from, E event, S to, PeeringFSM::Action action, std::string name = {},
         std::string colour = {}) {
  if (!fsm.add_transition(from, event, to, std::move(action), name, colour)) {
    runtime::fatal(fmt::format("assertion failed: cannot add transition {} --{}--> {}", from, event, to));
  }
}

}  // namespace

// The extended state starts with no neighbour, level or filter.
LSDBPeering::LSDBPeering(const runtime::Logger& log, UniqueSystemID id, PeerChannels channels,
                         runtime::Sender<ipc::FromLSDBIPCMessage> tx_to_node, std::string name)
    : channels_(std::move(channels)),
      log_(log),
      id_(id),
      fsm_(std::move(name), S::Init,
           Ext{id, std::move(tx_to_node), std::nullopt, std::nullopt, std::nullopt, log}, log) {
  add(fsm_, S::Started, E::PeerUp, S::PeerIsUp, peering_connecting);
  add(fsm_, S::PeerIsDown, E::PeerUp, S::PeerIsUp, peering_connecting);
  add(fsm_, S::PeerIsUp, E::PeerDown, S::PeerIsDown, clear);
  add(fsm_, S::Started, E::PeerDown, S::PeerIsDown, spurious, "spurious, bug", "red");
  add(fsm_, S::PeerIsDown, E::PeerDown, S::PeerIsDown, nothing, "nothing");
  add(fsm_, S::PeerIsDown, E::PeerNeighborChange, S::PeerIsDown, nothing, "nothing");
  add(fsm_, S::Started, E::PeerNeighborChange, S::Started, nothing, "nothing");
  add(fsm_, S::PeerIsUp, E::PeerNeighborChange, S::PeerIsUp, neighbor_changed);
  add(fsm_, S::PeerIsUp, E::Idle, S::Idled, clear);
  add(fsm_, S::PeerIsDown, E::Idle, S::Idled, clear);
  add(fsm_, S::Started, E::Idle, S::Idled, clear);
  add(fsm_, S::Idled, E::Quit, S::Quit, clear);
  // Init's only exit; the feed below takes it.
  add(fsm_, S::Init, E::Start, S::Started, nothing, "spontaneous");
  // Both entry actions are registered before the Start feed, so entering Started already sends
  // PeerCreated2Node.
  RIFT_ASSERT(fsm_.add_entry(S::Started, send_created_to_node, "send_created_to_node"));
  RIFT_ASSERT(fsm_.add_entry(S::Idled, send_idle_to_node, "send_idle_to_node"));
  // After construction the object is in Started and has told the node, or the process has stopped.
  if (auto r = fsm_.feed(E::Start); !r.ok()) {
    runtime::fatal(fmt::format("LSDBPeering initial FSM start failed {}", r.error().to_string()));
  }
}

// Only Started and PeerIsDown have a PeerUp row.
Result<void, PeeringFSMError> LSDBPeering::peer_up(WeakAsyncObjectRef<Neighbor> neighbor,
                                                   std::optional<TIEFilter> filter) {
  return fsm_.feed(E::PeerUp, PeeringTransitionArguments(PeerUpArgument{std::move(filter), std::move(neighbor)}));
}

Result<void, PeeringFSMError> LSDBPeering::peer_neighbor_change(WeakAsyncObjectRef<Neighbor> neighbor) {
  return fsm_.feed(E::PeerNeighborChange, PeeringTransitionArguments(PeerNeighborChangeArgument{std::move(neighbor)}));
}

// PeerDown and Idle have rows from Started, PeerIsUp and PeerIsDown; Quit has a row only from
// Idled.
Result<void, PeeringFSMError> LSDBPeering::peer_down() { return fsm_.feed(E::PeerDown); }
Result<void, PeeringFSMError> LSDBPeering::idle() { return fsm_.feed(E::Idle); }
Result<void, PeeringFSMError> LSDBPeering::quit() { return fsm_.feed(E::Quit); }

miochannelread::ChannelRead<ipc::FromPeerIPCMessage> LSDBPeering::recv(runtime::Poll& poll, runtime::Token token) {
  // An empty read leaves any queued messages in the channel.
  if (fsm_.state() == S::Idled) return {};
  return miochannelread::recv_on_token(log_, token, channels_.rx(), poll, channels_.rxname());
}

// Level and cost are cast to the encoding's signed widths. Example: a record with systemid 7,
// level 2 and cost 1, and no entry for 7 in link_ids, gives (7, element with level 2, cost 1,
// default link_ids and the record's bandwidth).
std::optional<std::pair<uint64_t, std::optional<encoding::NodeNeighborsTIEElement>>> neighbor_tie_element(
    const WeakAsyncObjectRef<Neighbor>& neighbor,
    const std::map<uint64_t, rift_foundation::FlatSet<encoding::LinkIDPair>>& link_ids) {
  auto strong = neighbor.upgrade();
  if (!strong) return std::nullopt;
  return strong->with([&](const Neighbor& n) -> std::pair<uint64_t, std::optional<encoding::NodeNeighborsTIEElement>> {
    if (!n.level) return {n.systemid, std::nullopt};
    encoding::NodeNeighborsTIEElement element;
    element.level = static_cast<int16_t>(*n.level);
    element.cost = static_cast<int32_t>(n.cost);
    // link_ids is keyed by the neighbour's system id.
    if (auto found = link_ids.find(n.systemid); found != link_ids.end()) element.link_ids = found->second;
    element.bandwidth = n.bandwidth;
    return {n.systemid, std::move(element)};
  });
}

// The outer optional says whether the record exists, the inner whether it knows a remote link id.
// Example: systemid 7, remote link 3 and local link 1 give (7, 3, 1).
std::optional<std::optional<NeighborLinkIDs>> neighbor_link_ids(const WeakAsyncObjectRef<Neighbor>& neighbor) {
  auto strong = neighbor.upgrade();
  if (!strong) return std::nullopt;
  return strong->with([](const Neighbor& n) -> std::optional<NeighborLinkIDs> {
    if (!n.remote_linkid) return std::nullopt;
    return NeighborLinkIDs{n.systemid, *n.remote_linkid, n.local_linkid};
  });
}

}  // namespace rift_lsdb::lsdbpeering
