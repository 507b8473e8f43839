// What the node does for each of its internal events: start its components,
// create and remove peers, feed the peers' machines with the confirmations
// of the LSDB, ZTP and the peers, keep the TIE changes for the state service
// and answer the configuration connection that asked.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_node/node_loop.hpp"
#include "rift_node/runhelpers_startup.hpp"
#include "rift_node/running_out.hpp"

namespace rift_node {

namespace {

namespace ce = rift_foundation::component_error;
namespace runtime = rift_foundation::runtime;
namespace services = rift_foundation::models::services;
namespace ipc = rift_foundation::ipc;
using rift_foundation::interface::Interface;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromPeerIPCMessage;
using Answer = rift_foundation::ipc::Node2ThriftConfigurationServer;
using services::ServiceErrorCode;

// Wraps a node creation result in the answer message sent to the configuration connection.
FromNodeIPCMessage node_creation(services::NodeCreationResult result) {
  return Answer{Answer::NodeCreationResult{{std::move(result)}}};
}

// The same wrapping, for a link creation result.
FromNodeIPCMessage link_creation(services::LinkCreationResult result) {
  return Answer{Answer::LinkCreationResult{{std::move(result)}}};
}

// Success becomes no handler result; a failure becomes the node error itself.
HandlerResult outcome(NodeResult r) {
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

// The two printable overloads let peer_create's problem logger take either a service code or a
// node error.
std::string printable(ServiceErrorCode code) { return std::string(services::to_string(code)); }
std::string printable(const NodeError& e) { return e.debug(); }

services::LinkCreationResult link_error(ServiceErrorCode code) {
  return services::LinkCreationResult{services::ServiceError{code}};
}

}  // namespace

// The task's channel is extracted from the table, so each requester gets at most one answer and a
// later answer to it is dropped. Events without a requester send nothing, and a failed send is
// only logged.
void EventLoop::answer(std::optional<thrift_config::ThriftConfigTaskID> requester, FromNodeIPCMessage message,
                       std::string_view what) {
  if (!requester) return;
  auto task = state_.thriftconfigthreadchannels.extract(*requester);
  if (!task) return;
  if (!task.mapped().answers().send(std::move(message)).ok()) log().error("cannot send {} to thrift config task", what);
}

// Dispatches by trying each alternative in turn. Every alternative except Nothing returns from its
// own branch, so only Nothing reaches the handshake answer at the end. No result lets the loop go
// on; an error, including NodeStop's NormalExit, goes back to the caller.
HandlerResult EventLoop::execute(NodeInternalEvent& event) {
  namespace ev = node_event;
  // Copied first, because the handlers below are given the event's parts separately.
  const auto requester = event.requester;
  auto& v = event.value;
  if (auto* e = std::get_if<ev::PeerCreatedFromZTP>(&v))
    return outcome(confirm_peer_created(node_.peers, messaging(), CreateConfirmation::ZTP, e->peer));
  if (auto* e = std::get_if<ev::PeerCreatedFromLSDB>(&v))
    return outcome(confirm_peer_created(node_.peers, messaging(), CreateConfirmation::LSDB, e->peer));
  if (auto* e = std::get_if<ev::PeerIdleFromZTP>(&v))
    return outcome(confirm_peer_idle(node_.peers, messaging(), IdleConfirmation::ZTP, e->peer, context_.poll,
                                     state_.threadchannels, context_.peersgarbage));
  if (auto* e = std::get_if<ev::PeerIdleFromLSDB>(&v))
    return outcome(confirm_peer_idle(node_.peers, messaging(), IdleConfirmation::LSDB, e->peer, context_.poll,
                                     state_.threadchannels, context_.peersgarbage));
  if (auto* e = std::get_if<ev::PeerIdleFromPeer>(&v))
    return outcome(confirm_peer_idle(node_.peers, messaging(), IdleConfirmation::Peer,
                                     UniqueSystemID::from_token(e->peer), context_.poll, state_.threadchannels,
                                     context_.peersgarbage));
  // A failed status update is ignored, so an event for a peer the context no longer knows is no
  // error.
  if (auto* e = std::get_if<ev::PeerUpChangeFromPeer>(&v)) {
    (void)node_.thrift_context.set_peer_status(UniqueSystemID::from_token(e->peer), e->neighbor);
    return std::nullopt;
  }
  // Passing no neighbor marks the peer as down.
  if (auto* e = std::get_if<ev::PeerDownFromPeer>(&v)) {
    (void)node_.thrift_context.set_peer_status(UniqueSystemID::from_token(e->peer), std::nullopt);
    return std::nullopt;
  }
  if (auto* e = std::get_if<ev::TiesExpiredFromLSDB>(&v)) {
    tie_expiries(e->ties);
    return std::nullopt;
  }
  if (auto* e = std::get_if<ev::TiesChangedFromLSDB>(&v)) {
    tie_changes(e->ties);
    return std::nullopt;
  }
  if (auto* e = std::get_if<ev::NodeStartup>(&v)) return node_startup(*e, requester);
  if (std::holds_alternative<ev::NodeStop>(v)) {
    // A node that was never started reports system id 0.
    const auto systemid = static_cast<int64_t>(node_.systemid.value_or(0));
    answer(requester,
           Answer{Answer::NodeDestructionResult{
               {services::NodeCreationResult{services::NodeCreationResult::Systemid{systemid}}}}},
           "node destruction status");
    // The answer is sent before this return, so the client has it before the stop travels back as
    // a NormalExit error.
    return NodeError(ce::NormalExit{});
  }
  if (auto* e = std::get_if<ev::PeerCreate>(&v)) return peer_create(*e, requester);
  // link_operation is given the requester and the task channels; the peer id it returns is not
  // needed for a start or a stop.
  if (auto* e = std::get_if<ev::PeerStart>(&v)) {
    (void)runhelpers::link_operation(node_.thrift_context, state_.thriftconfigthreadchannels, node_.peers, log(),
                                     runhelpers::LinkAction::START, e->linkid, requester, context_.action_names);
    return std::nullopt;
  }
  if (auto* e = std::get_if<ev::PeerStop>(&v)) {
    (void)runhelpers::link_operation(node_.thrift_context, state_.thriftconfigthreadchannels, node_.peers, log(),
                                     runhelpers::LinkAction::STOP, e->linkid, requester, context_.action_names);
    return std::nullopt;
  }
  if (auto* e = std::get_if<ev::PeerDestroy>(&v)) return peer_destroy(e->linkid, requester);
  // Only Nothing gets here, and it is answered with an empty handshake message.
  answer(requester, Answer{Answer::Nothing{}}, "handshake");
  return std::nullopt;
}

// Moves each expired id from the change map to the removal set, so one id is never in both.
// Example: a TIE changed and then expired ends up only in removals.
void EventLoop::tie_expiries(const std::vector<rift_foundation::ties::TIEWeakAsyncRef>& ties) {
  for (const auto& tie : ties) {
    const auto id = tie.key().id();
    node_.tieheaderchanges.erase(id);
    node_.tieheaderremovals.insert(id);
  }
}

// The reverse of tie_expiries: a later change takes the id out of removals and replaces any
// earlier entry.
void EventLoop::tie_changes(const std::vector<rift_foundation::ties::TIEWeakAsyncRef>& ties) {
  for (const auto& tie : ties) {
    const auto id = tie.key().id();
    node_.tieheaderremovals.erase(id);
    node_.tieheaderchanges.insert_or_assign(id, tie);
  }
}

HandlerResult EventLoop::node_startup(node_event::NodeStartup& startup,
                                      std::optional<thrift_config::ThriftConfigTaskID> requester) {
  // A second set of components over the first would leave the first
  // without their node.
  if (node_.systemid) {
    // A second startup from the starter is an error that ends the call, while one from a
    // configuration client only gets NODEALREADYCREATED and the loop goes on.
    if (!requester) return NodeError(ce::StartupError{fmt::format("Node {} already started", startup.name)});
    answer(requester,
           node_creation(services::NodeCreationResult{services::ServiceError{ServiceErrorCode::NODEALREADYCREATED}}),
           "node creation status");
    return std::nullopt;
  }
  // The node's identity and loggers are set before any component starts, so the startup log lines
  // below already carry the node id.
  node_.configured_level = startup.level;
  node_.systemid = startup.systemid;
  node_.name = startup.name;
  node_.logger = node_.parent_logger.child({{"nodeid", startup.name}, {"subsystem", "node"}});
  node_.messaging_logger = node_.logger.child("extensive", "messaging");
  messaging().debug("internal NodeStartup {} systemid: {} level {}", startup.name, startup.systemid,
                    ipc::to_debug_string(startup.level));

  // Threads that start_components manages to start are put in context_.threads, even when it fails
  // partway.
  auto started = runhelpers::start_components(runhelpers::StartupInputs{
      log(), scope_, context_.poll, context_.tokens, context_.threads, startup.name, startup.level, startup.systemid,
      startup.capabilities, node_.dump_statistics, node_.suppress_interface_routes, node_.thrift_context,
      node_.statistics_prefix(), node_.encoding_prefix(), node_.parent_logger.child("nodeid", startup.name),
      node_.redis_url, context_.redis, context_.flood_reduction, constructors_});
  // Threads a failing start-up has started are joined at shutdown.
  for (auto& thread : context_.threads) state_.subsystemthreads.push_back(std::move(thread));
  // Cleared once the threads have moved, so that each of them is joined exactly once.
  context_.threads.clear();
  // The error is returned only after the threads it started have been saved.
  if (!started.ok()) return std::move(started).error();

  auto& components = started.value();
  // peer_create requires the LSDB and ZTP channels stored here and stops the process fatally
  // without them.
  context_.channels = std::move(components.channels);
  for (auto& [t, sender] : components.thread_channels) state_.threadchannels.insert_or_assign(t, std::move(sender));

  // Readers copy the status out under the lock; waiting for them is short.
  node_.thrift_context.nodestatus()->write([&](services::NodeStatus& status) {
    status.systemid = static_cast<int64_t>(startup.systemid);
    // The level is cast to int16; an unset level stays unset in the status.
    status.level = startup.level ? std::optional<int16_t>(static_cast<int16_t>(*startup.level)) : std::nullopt;
  });
  // Success answers the requester with the system id it started with.
  answer(requester,
         node_creation(services::NodeCreationResult{
             services::NodeCreationResult::Systemid{static_cast<int64_t>(startup.systemid)}}),
         "node creation status");
  return std::nullopt;
}

HandlerResult EventLoop::peer_create(node_event::PeerCreate& create,
                                     std::optional<thrift_config::ThriftConfigTaskID> requester) {
  // Every answered outcome returns no handler error, so a refused link does not stop the node.
  const auto finish = [&](services::LinkCreationResult result) -> HandlerResult {
    answer(requester, link_creation(std::move(result)), "link creation status");
    return std::nullopt;
  };
  const auto problem = [&](const auto& error) { log().error("peer creation problem: {}", printable(error)); };

  // A source that already holds an error code is logged and returned as the link's result; no
  // interface is read.
  if (auto* code = std::get_if<ServiceErrorCode>(&create.source.value)) {
    problem(*code);
    return finish(link_error(*code));
  }
  // Cannot throw, because the error-code alternative returned above.
  const auto intf = std::get<rift_foundation::routes::AsyncObjectRef<Interface>>(create.source.value);
  // The id, link id and name are read in one access to the interface and then used as plain
  // values.
  const auto [peer_id, link_id, interface_name] = intf.with([](const Interface& i) {
    return std::tuple{i.id(), i.local_link_id(), i.parameters().interface_name};
  });
  messaging().debug("internal peer create {}/{}/{}", interface_name, link_id, peer_id.debug());

  // A duplicate peer id answers INTERNALERROR, while a duplicate link id below answers
  // LINKALREADYCREATED.
  if (node_.peers.contains(peer_id)) {
    log().error("peer with id {} already exists", peer_id.debug());
    problem(NodeError(ce::ElementAlreadyExists{fmt::format("peer with id {} already exists", peer_id.debug())}));
    return finish(link_error(ServiceErrorCode::INTERNALERROR));
  }
  // A link asked for before NodeStartup has no system id to give the peer.
  if (!node_.systemid) {
    problem(NodeError(ce::StartupError{"node not configured"}));
    return finish(link_error(ServiceErrorCode::INTERNALERROR));
  }
  // A second link under a live link's id would hide the first for good.
  if (node_.thrift_context.peer_by_link_id(link_id)) {
    problem(ServiceErrorCode::LINKALREADYCREATED);
    return finish(link_error(ServiceErrorCode::LINKALREADYCREATED));
  }
  if (!context_.channels.lsdb || !context_.channels.ztp) rift_foundation::runtime::fatal("LSDB or ZTP channel missing");

  // "unknown" names the node in texts when it has no name.
  const std::string node_name = node_.name.value_or("unknown");
  // A link the system cannot give a descriptor or a thread is refused with
  // one line; the configuration service's client gets the failure result,
  // the starter (who asked without a requester) learns it from the node's end.
  const std::string& link_name = interface_name;  // a lambda cannot capture a structured binding everywhere
  // The starter, who has no requester, gets a StartupError returned as the handler's error. A
  // configuration client gets INTERNALERROR and the loop goes on.
  const auto refuse = [&](const std::string& why) -> HandlerResult {
    std::string text = fmt::format("node {}: link {} not created: {}", node_name, link_name, why);
    log().error("{}", text);
    if (!requester) return NodeError(ce::StartupError{std::move(text)});
    return finish(link_error(ServiceErrorCode::INTERNALERROR));
  };
  // All four channels are made before any is checked; when several fail, the first failure in this
  // order is the one reported.
  auto lsdb_link = ipc::link_pair<FromPeerIPCMessage, ipc::FromLSDBIPCMessage>(interface_name, "LSDB");
  auto ztp_link = ipc::link_pair<FromPeerIPCMessage, ipc::FromZTPIPCMessage>(interface_name, "ZERO TOUCH PROVISIONING");
  auto to_peer = runtime::channel<FromNodeIPCMessage>();
  auto from_peer = runtime::channel<FromPeerIPCMessage>();
  if (!lsdb_link.ok() || !ztp_link.ok() || !to_peer.ok() || !from_peer.ok()) {
    const auto& e = !lsdb_link.ok()  ? lsdb_link.error()
                    : !ztp_link.ok() ? ztp_link.error()
                    : !to_peer.ok()  ? to_peer.error()
                                     : from_peer.error();
    note_descriptors_out(node_name, link_name, e.errnum);
    return refuse(rift_foundation::with_limit_note("cannot create its channels: " + e.to_string(), e.errnum));
  }
  auto [peer_lsdb, lsdb_peer] = std::move(lsdb_link).value();
  auto [peer_ztp, ztp_peer] = std::move(ztp_link).value();
  // Senders to the LSDB and ZTP are copied before their pairs move into PeerStart; the machine is
  // given them further down.
  auto held_to_lsdb = peer_lsdb.tx();
  auto held_to_ztp = peer_ztp.tx();
  auto [node_tx, peer_rx] = std::move(to_peer).value();
  auto [peer_tx, node_rx] = std::move(from_peer).value();
  // Shared, because both the machine and the poll registration below use the node's end.
  auto node2peer = std::make_shared<nodepeering::NodePeerChannels>(std::move(node_tx), std::move(node_rx), node_name,
                                                                   interface_name);

  // The peer is built here, its sockets and poll with it, so that a refusal
  // comes before anything of the link lives on.
  auto statistics =
      std::make_shared<rift_foundation::ties::Locked<rift_foundation::models::statistics::PeerStatistics>>();
  Logger peer_log = node_.parent_logger.child({{"peer", interface_name}, {"nodeid", node_name}});
  // The peer is constructed on the node's thread, so a constructor that is refused descriptors is
  // reported before anything runs.
  auto constructed = constructors_.peer(runhelpers::PeerStart{
      .log = peer_log,
      .systemid = *node_.systemid,
      .id = peer_id,
      .statistics = statistics,
      .redis = context_.redis,
      .statistics_prefix = node_.statistics_prefix(),
      .flat_flooding = node_.flat_flooding,
      .capabilities = node_.capabilities,
      .dump_statistics = node_.dump_statistics,
      .intf = intf,
      .flood_reduction = context_.flood_reduction,
      .node_name = node_.name,
      .node = runhelpers::Ends<FromPeerIPCMessage, FromNodeIPCMessage>{std::move(peer_tx), std::move(peer_rx)},
      .lsdb = std::move(peer_lsdb),
      .ztp = std::move(peer_ztp),
  });
  // Nothing has been registered or started yet, so a refusal here leaves nothing behind.
  if (!constructed.ok()) {
    note_descriptors_out(node_name, link_name, constructed.error().errnum);
    return refuse(runhelpers::peer_creation_failure(interface_name, constructed.error()));
  }

  // Each step below undoes nothing of the one before: whatever can fail
  // comes before anything that lives on (the machine, the thread).
  rift_foundation::Result<void, rift_foundation::IoError> registered = {};
  // A refusal from refused() for PeerRegistration is used as the registration's error, and poll is
  // not touched.
  if (auto refusal = refused(Refusable::PeerRegistration)) {
    registered = rift_foundation::err(std::move(*refusal));
  } else {
    // The peer's receiver is watched edge-triggered for reads under the token made from the peer
    // id; the same token keys threadchannels and starter_peers further down.
    registered = context_.poll.register_(node2peer->rx(), peer_id.into_token(), runtime::Interest::read(),
                                         runtime::PollOpt::edge_triggered());
  }
  if (!registered.ok()) {
    const auto& e = registered.error();
    note_descriptors_out(node_name, link_name, e.errnum);
    return refuse(rift_foundation::with_limit_note("registration problem: " + e.to_string(), e.errnum));
  }
  auto thread =
      runhelpers::spawn_peer(scope_, std::move(peer_log), node_name, interface_name, std::move(constructed).value());
  // The registration is undone so that poll holds no receiver for a peer without a thread.
  if (!thread.ok()) {
    (void)context_.poll.deregister(node2peer->rx());
    note_threads_out(node_name, link_name);
    return refuse(thread_refused("peer " + interface_name, thread.error()));
  }
  // From here the peer runs: a failure below leaves the node's end of its
  // link closed with the node's stop, and the peer ends.
  runhelpers::register_peer_thread(state_.subsystemthreads, peer_id, std::move(thread).value());
  const Logger fsm_log =
      node_.parent_logger.child("peer", interface_name).child({{"subsystem", "node"}, {"nodeid", node_name}});
  nodepeering::PeeringFSM fsm(fsm_log, node2peer, context_.channels.lsdb, context_.channels.ztp, peer_id,
                              interface_name);
  // The machine keeps the peer's senders to the LSDB and ZTP alive.
  fsm.hold_peer_senders(std::move(held_to_lsdb), std::move(held_to_ztp));
  // A failure here deregisters the receiver and ends the node with an FSMError; the peer's thread
  // is already running.
  if (auto r = fsm.create_interface(nodepeering::PeerCreateChannels{std::move(lsdb_peer), std::move(ztp_peer)});
      !r.ok()) {
    (void)context_.poll.deregister(node2peer->rx());
    return NodeError(ce::FSMError{interface_name, r.error().to_string()});
  }
  // Added to the state context only once the machine has created the interface, so the state
  // service lists no peer that the LSDB and ZTP do not know.
  if (auto r = node_.thrift_context.add_peer(intf, statistics, node_.capabilities); !r.ok()) {
    // The LSDB and ZTP know the peer already; only a stop clears them.
    (void)context_.poll.deregister(node2peer->rx());
    problem(r.error());
    return NodeError(ce::FSMError{interface_name, r.error().debug()});
  }
  // From here, messages for this token are routed to the peer's sender.
  state_.threadchannels.insert_or_assign(peer_id.into_token(), fsm.peer_sender());
  node_.peers.insert_or_assign(peer_id, std::move(fsm));
  // Peers the starter created are tracked, so that peer_destroy can tell when ending one is
  // expected.
  if (!requester) state_.starter_peers.insert(peer_id.into_token());
  // The answer carries the link id read from the interface.
  return finish(services::LinkCreationResult{services::LinkCreationResult::Linkid{link_id}});
}

// link_operation with DESTROY gives the peer id for the link; when it gives none, nothing is left
// to do here.
HandlerResult EventLoop::peer_destroy(int32_t link_id, std::optional<thrift_config::ThriftConfigTaskID> requester) {
  const auto peer_id =
      runhelpers::link_operation(node_.thrift_context, state_.thriftconfigthreadchannels, node_.peers, log(),
                                 runhelpers::LinkAction::DESTROY, link_id, requester, context_.action_names);
  if (!peer_id) return std::nullopt;
  auto found = node_.peers.find(*peer_id);
  // A link known to the state context whose machine is gone is only logged.
  if (found == node_.peers.end()) {
    log().error("peer with token {} not found", peer_id->to_string());
    return std::nullopt;
  }
  auto& fsm = found->second;
  // The starter asked for this peer's end: it is no failure when it comes.
  state_.starter_peers.erase(peer_id->into_token());
  // The state service stops listing the peer before the idles are sent.
  node_.thrift_context.remove_peer(*peer_id);
  messaging().debug("sending idle for {}", fsm.name());
  // A failed idle send is an FSMError that ends the node, and the peer's state-context entry is
  // already gone.
  if (auto r = fsm.send_idles(); !r.ok()) return NodeError(ce::FSMError{fsm.name(), r.error().to_string()});
  return std::nullopt;
}

}  // namespace rift_node
