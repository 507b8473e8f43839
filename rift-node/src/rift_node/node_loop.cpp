/*
 * Runs the node's event loop: `start` registers the topology channel, the service listeners and
 * the timer, arms peer garbage collection and tells the topology it is ready. `main_phase` then
 * polls, and `dispatch` maps each ready token to one handler. Handlers read a channel and either
 * act directly or queue NodeInternalEvents. `apply` runs the queued events last-in first-out
 * through `execute` after each handler. The first error or NormalExit sets `stop`. Each
 * configuration connection gets a task id, a context with a pair of channels, and a poll token
 * inside the task-id range. Its one request becomes an internal event tagged with that id. After
 * the main phase ends, `run` returns `shutdown()`'s result.
 */
#include "rift_node/node_loop.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_node/running_out.hpp"
#include "rift_node/thrift_config.hpp"
#include "rift_node/thrift_state.hpp"

namespace rift_node {

namespace {

namespace ce = rift_foundation::component_error;
namespace runtime = rift_foundation::runtime;
namespace thrift_server = rift_foundation::thrift_server;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromTopologyIPCMessage;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using rift_foundation::miochannelread::recv_on_token;
using thrift_config::ThriftConfigTaskID;
namespace ipc = rift_foundation::ipc;

// Ends the process through `runtime::fatal`. It is used for message kinds a given sender is never
// expected to send, and for missing channels or services.
[[noreturn]] void unexpected(std::string_view what) {
  runtime::fatal(fmt::format("internal error: entered unreachable code: {}", what));
}

// Accept failures that say nothing of the next connection.
bool transient_accept_failure(const rift_foundation::IoError& e) {
  // After these errors the accept loop tries the next connection; any other accept error ends the
  // loop for this readiness event.
  return e.errnum == ECONNABORTED || e.errnum == EINTR || e.errnum == EPROTO;
}

// The listeners are non-blocking, so EAGAIN or EWOULDBLOCK means no connection is left to accept.
bool would_block(const rift_foundation::IoError& e) { return e.errnum == EAGAIN || e.errnum == EWOULDBLOCK; }

// What a component that must stay silent did: sent something, or went away.
template <class P>
NodeError silent_failure(std::optional<P>& pair) {
  // Each outcome becomes an error that stops the node. A missing pair gives NoSuchElement. A
  // message that `try_recv` finds gives ElementTypeMismatched. A failed receive, such as a closed
  // channel, is wrapped as a receive error.
  if (!pair) return ce::NoSuchElement{"component channel"};
  auto received = pair->rx().try_recv();
  if (received.ok()) return ce::ElementTypeMismatched{};
  return NodeError::recv(received.error());
}

}  // namespace

// Renders a result as "Ok(())" when empty, else as "Err(" plus its debug text plus ")".
std::string result_text(const std::optional<NodeError>& result) {
  return result ? "Err(" + result->debug() + ")" : std::string("Ok(())");
}

EventLoop::EventLoop(RunContext& context, ThreadScope& scope, const runhelpers::Constructors& constructors)
    : context_(context), node_(*context.node), scope_(scope), constructors_(constructors) {}

Node::RunResult EventLoop::run() {
  // A failed start returns its error at once; neither the main phase nor `shutdown` runs then.
  if (auto failed = start()) return rift_foundation::err(std::move(*failed));
  main_phase();
  return shutdown();
}

// ---- start ---------------------------------------------------------------

HandlerResult EventLoop::start() {
  auto timer = NodeTimer::create(
      {.tick = NODE_TIMER_TICK, .num_slots = NODE_TIMER_SLOTS, .capacity = NODE_TIMER_CAPACITY, .clock = {}});
  if (!timer.ok()) return NodeError(std::move(timer).error());
  state_.timer.emplace(std::move(timer).value());

  auto& poll = context_.poll;
  // The topology channel is registered under the MAIN token; `on_main` reads it through
  // `dispatch`.
  if (auto r = poll.register_(node_.topology_rx, token(Index::MAIN), CHANNEL_INTEREST, CHANNEL_OPT); !r.ok())
    return NodeError(ce::CannotMIORegister{std::move(r).error()});
  for (const std::size_t index : {CONFIG_SERVICE, STATE_SERVICE}) {
    auto& service = node_.services[index];
    // Services without a listener (no port given at creation) are not registered, so their tokens
    // never become ready.
    if (!service.listener) continue;
    if (auto r = poll.register_(*service.listener, Token{service.token}, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok())
      return NodeError(ce::CannotMIORegister{std::move(r).error()});
  }
  state_.silenttokens = make_silent_tokens(context_.tokens);
  if (auto r = poll.register_(*state_.timer, token(Index::TIMERS), CHANNEL_INTEREST, CHANNEL_OPT); !r.ok())
    return NodeError(ce::CannotMIORegister{std::move(r).error()});
  // The garbage-collection timer is armed once here and re-armed by `on_timers` each time it
  // fires.
  if (!arm_timer(PEERS_GARBAGE_COLLECT_INTERVAL, Index::PEERSGARBAGECOLLECTTIMER)) return NodeError(ce::TimerError{});
  // Readiness is sent only after every registration has succeeded, so anything the topology sends
  // in reply finds its channel already polled.
  if (auto r = node_.topology_tx.send(ipc::Node2Topology{ipc::Node2Topology::NodeReady2Receive{}}); !r.ok())
    return ce::without_message(r.error());
  return std::nullopt;
}

bool EventLoop::arm_timer(std::chrono::seconds delay, Index index) {
  // When `refused` returns a value for this timer's Refusable, the timer is not set and false is
  // returned, the same as a failed `set_timeout`.
  if (refused(index == Index::TIMEROFLASTRESORT ? Refusable::LastResortTimer : Refusable::GarbageCollectionTimer))
    return false;
  return state_.timer->set_timeout(delay, token(index)).ok();
}

// ---- main phase ----------------------------------------------------------

void EventLoop::main_phase() {
  while (!state_.stop) {
    // `poll` waits until tokens are ready; a failure ends the whole process, not just this node.
    if (auto r = context_.poll.poll(state_.events); !r.ok())
      runtime::fatal("cannot pull events " + r.error().to_string());
    for (const auto& event : state_.events) {
      // Once a handler sets `stop`, the remaining events of the batch are skipped.
      if (state_.stop) break;
      apply(dispatch(event.token));
    }
    // Published after each batch with relaxed ordering; it is a count for observers and orders no
    // other memory.
    node_.pending_config_tasks->store(state_.thriftconfigthreadchannels.size(), std::memory_order_relaxed);
  }
}

HandlerResult EventLoop::dispatch(Token t) {
  // Silent tokens are checked first, so a component that should stay silent never reaches a
  // regular handler. Tokens in the inclusive task-id range go to `on_config_request`. Any token
  // matching nothing before it is taken for a peer.
  if (auto silent = state_.silenttokens.find(t); silent != state_.silenttokens.end())
    return on_silent(t, silent->second);
  if (t == token(Index::TIMERS)) return on_timers();
  if (t.value == node_.services[STATE_SERVICE].token) {
    on_state_accept();
    return std::nullopt;
  }
  if (t.value == node_.services[CONFIG_SERVICE].token) {
    on_config_accept();
    return std::nullopt;
  }
  if (t.value >= ThriftConfigTaskID::first_token() && t.value <= ThriftConfigTaskID::last_token())
    return on_config_request(t);
  if (t == token(Index::LSDB)) return on_lsdb();
  if (t == token(Index::ZTP)) return on_ztp();
  if (t == token(Index::MAIN)) return on_main();
  return on_peer(t);
}

// Before StartNode sets a name, the check runs under "unknown".
bool EventLoop::ran_out() const { return rift_node::ran_out(node_.name.value_or("unknown")); }

runtime::Level EventLoop::end_level(const NodeError& result) const {
  // Running out of descriptors, or the node having run out, is logged at Info; any other ending is
  // logged at Error.
  const bool out = rift_foundation::out_of_descriptors(rift_foundation::error_number(result)) || ran_out();
  return out ? runtime::Level::Info : runtime::Level::Error;
}

runtime::Level EventLoop::thread_end_level() const { return ran_out() ? runtime::Level::Info : runtime::Level::Error; }

void EventLoop::apply(HandlerResult handled) {
  auto& result = state_.result;
  // Each handler's result replaces the previous one, so `result` holds only the latest outcome.
  result = std::move(handled);
  // NormalExit from a handler is not kept: `result` is cleared, the loop stops, and queued events
  // are dropped unrun.
  if (result && result->kind() == NodeError::NormalExit) {
    log().debug("processing normal exit request");
    result.reset();
    state_.stop = true;
    state_.internalevents.clear();
    return;
  }
  if (result) {
    log().log(end_level(*result), "finished unexpectedly with {}",
              rift_foundation::with_limit_note(result->debug(), rift_foundation::error_number(*result)));
    state_.stop = true;
    state_.internalevents.clear();
    return;
  }
  // Events run newest first. If A and then B were queued, B runs first; if B fails, A is still
  // popped but skipped by the check below.
  while (!state_.internalevents.empty()) {
    NodeInternalEvent event = std::move(state_.internalevents.back());
    state_.internalevents.pop_back();
    if (result) continue;
    if (messaging().enabled(runtime::Level::Debug)) messaging().debug("received internal message {}", event);
    result = execute(event);
  }
  // A NormalExit returned by an internal event is kept in `result` and not logged; either way the
  // loop stops.
  if (result && result->kind() != NodeError::NormalExit)
    log().log(end_level(*result), "internal event processing error: {}",
              rift_foundation::with_limit_note(result->debug(), rift_foundation::error_number(*result)));
  if (result) state_.stop = true;
}

// A component that sends nothing before shutdown has sent something or
// ended: this node stops, the others of the process run on.
HandlerResult EventLoop::on_silent(Token t, std::string_view name) {
  log().crit("token {} is not supposed to send or close channel: {}", t, name);
  auto& c = context_.channels;
  if (t == token(Index::SPF)) return silent_failure(c.spf);
  if (t == token(Index::SPO)) return silent_failure(c.spo);
  if (t == token(Index::RIB)) return silent_failure(c.rib);
  if (t == token(Index::FRE)) return silent_failure(c.fre);
  if (t == token(Index::LSDBPERSISTENCY)) return silent_failure(c.lsdbp);
  // Five of the six silent tokens are checked above, so the only one left is RIB persistency.
  return silent_failure(c.ribp);
}

HandlerResult EventLoop::on_timers() {
  const Token collect = token(Index::PEERSGARBAGECOLLECTTIMER);
  // Drains every expired time-out; tokens other than the garbage-collection one are ignored here.
  while (auto expired = state_.timer->poll()) {
    if (*expired != collect) continue;
    messaging().debug("peer garbage collect (timer) {} peers", context_.peersgarbage.size());
    // Moves the peer ids out of `peersgarbage` into the collected set and empties it, so each peer
    // is collected once.
    for (const auto& fsm : context_.peersgarbage) state_.collectedpeers.insert(fsm.peerid());
    context_.peersgarbage.clear();
    join_collected_peers();
    // A failed re-arm ends the node with TimerError, since collection would otherwise stop for
    // good.
    if (!arm_timer(PEERS_GARBAGE_COLLECT_INTERVAL, Index::PEERSGARBAGECOLLECTTIMER)) return NodeError(ce::TimerError{});
  }
  return std::nullopt;
}

// A collected peer's thread was told to quit when its machine did: it ends
// on its own, and the first collection after its end joins it, so that the
// thread (its stack above all) and its entry in the thread list do not wait
// for the node's end. One that ended abnormally stays for the shutdown to
// report, which ends the node thread the same way.
void EventLoop::join_collected_peers() {
  if (state_.collectedpeers.empty()) return;
  decltype(state_.collectedpeers) running;
  // Keeps every thread that is not a collected peer. A peer thread still running stays listed and
  // is carried into the next collection.
  std::erase_if(state_.subsystemthreads, [&](runhelpers::RegisteredThread& thread) {
    if (!thread.peer || !state_.collectedpeers.contains(*thread.peer)) return false;
    const ThreadEnd* end = thread.handle.try_join();
    if (end == nullptr) {
      running.insert(*thread.peer);
      return false;
    }
    // An abnormally ended thread stays in the list but is left out of `running`, so later
    // collections do not try it again.
    if (end->abnormal) return false;
    if (end->result) log().log(thread_end_level(), "Thread {} exited with {}", thread.name, *end->result);
    messaging().debug("joined the thread of collected peer {}", thread.peer->into_token());
    return true;
  });
  // Only peers whose threads were still running remain collected; collected ids with no thread in
  // the list are dropped here.
  state_.collectedpeers = std::move(running);
}

// ---- Thrift services -----------------------------------------------------

void EventLoop::on_state_accept() {
  auto& service = node_.services[STATE_SERVICE];
  if (!service.listener || !service.server) unexpected("state service without listener or server");
  for (;;) {
    auto accepted = service.listener->accept();
    if (!accepted.ok()) {
      if (would_block(accepted.error())) return;
      service.logger.error("unexpected thrift operational state service connection accept failure: {}",
                           accepted.error().to_string());
      if (transient_accept_failure(accepted.error())) continue;
      return;
    }
    // The request is counted before it is scheduled, so a connection that fails to schedule still
    // counts.
    node_.thrift_context.nodestatistics()->write(
        [](auto& statistics) { statistics.service_requests = statistics.service_requests.value_or(0) + 1; });
    // TIE headers are refreshed from the pending changes and removals on each connection, so every
    // handler sees the state as of its accept.
    node_.thrift_context.update_tie_headers(node_.tieheaderremovals, node_.tieheaderchanges);
    auto processor =
        std::make_unique<thrift_state::StateServiceProcessor>(thrift_state::ThriftStateHandler(node_.thrift_context));
    // Each connection gets the next request number as its id with the server.
    ++service.request_counter;
    if (auto r = service.server->schedule_request(service.request_counter, std::move(accepted).value(),
                                                  std::move(processor));
        !r.ok()) {
      service.logger.error("thrift operational state request cannot be scheduled {}", r.error().to_string());
    }
  }
}

void EventLoop::on_config_accept() {
  auto& service = node_.services[CONFIG_SERVICE];
  if (!service.listener || !service.server) unexpected("config service without listener or server");
  for (;;) {
    auto accepted = service.listener->accept();
    // The counter advances for every accept attempt that does not would-block, failed accepts
    // included, so request numbers can skip.
    if (!accepted.ok() && would_block(accepted.error())) return;
    ++service.request_counter;
    if (!accepted.ok()) {
      service.logger.error("unexpected thrift config service connection accept failure: {}",
                           accepted.error().to_string());
      if (transient_accept_failure(accepted.error())) continue;
      return;
    }
    handle_config_connection(std::move(accepted).value());
  }
}

void EventLoop::handle_config_connection(thrift_server::TcpStream stream) {
  auto& service = node_.services[CONFIG_SERVICE];
  auto& tasks = state_.thriftconfigthreadchannels;
  // Task ids wrap; one whose connection still waits is never given again.
  constexpr std::size_t task_ids = ThriftConfigTaskID::last_token() - ThriftConfigTaskID::first_token();
  std::optional<ThriftConfigTaskID> task;
  if (tasks.size() < task_ids) {
    // Up to twice the limit is drawn, skipping ids still held in `tasks`. When none is found, the
    // connection is closed by dropping the stream.
    for (std::size_t attempt = 0; attempt < 2 * task_ids && !task; ++attempt) {
      const auto id = ThriftConfigTaskID::next();
      if (!tasks.contains(id)) task = id;
    }
  }
  if (!task) {
    service.logger.error("thrift config connection closed: all {} configuration task ids in use", task_ids);
    return;
  }

  // Requests flow from the handler's sender to the receiver kept in the task context, which the
  // loop reads. Answers flow from the context back to the handler.
  auto requests = runtime::channel<ipc::Configure>();
  auto answers = runtime::channel<FromNodeIPCMessage>();
  if (!requests.ok() || !answers.ok()) {
    const auto& e = !requests.ok() ? requests.error() : answers.error();
    service.logger.error("cannot create a node thrift context: {}", NodeError(e).debug());
    return;
  }
  auto [request_tx, request_rx] = std::move(requests).value();
  auto [answer_tx, answer_rx] = std::move(answers).value();
  const uint64_t server_instance = node_.server_instance();
  // The task logger is tagged with the server instance under the key "task ID".
  Logger task_logger = service.logger.child("task ID", server_instance);
  // The context is given the loop's poll and the task's token; that token reaches
  // `on_config_request` through `dispatch`.
  auto created = thrift_config::ThriftConfigTaskContext::create(std::move(answer_tx), std::move(request_rx),
                                                                context_.poll, task_logger, task->token());
  if (!created.ok()) {
    service.logger.error("cannot create a node thrift context: {}", created.error().debug());
    return;
  }
  // The context is stored before scheduling, so the token it carries is known when the handler's
  // request arrives.
  tasks.emplace(*task, std::move(created).value());
  auto handler = std::make_unique<thrift_config::ThriftConfigHandler>(std::move(task_logger), server_instance, *task,
                                                                      std::move(answer_rx), std::move(request_tx));
  if (auto r =
          service.server->schedule_request(service.request_counter, std::move(stream),
                                           std::make_unique<thrift_config::ConfigServiceProcessor>(std::move(handler)));
      !r.ok()) {
    service.logger.error("thrift configuration request cannot be scheduled: {}", r.error().to_string());
    // If scheduling fails, the context is removed again, freeing its task id.
    tasks.erase(*task);
  }
}

HandlerResult EventLoop::on_config_request(Token t) {
  const auto id = ThriftConfigTaskID::from_token(t);
  auto found = state_.thriftconfigthreadchannels.find(id);
  if (found == state_.thriftconfigthreadchannels.end()) {
    log().error("unexpected config request sender token {}", t);
    return std::nullopt;
  }
  auto& task = found->second;
  auto read = task.read();
  // When `refused` returns a value, a re-arm failure is recorded even though the read succeeded.
  if (!read.ended && !read.rearm_failure) read.rearm_failure = refused(Refusable::ConfigTaskRearm);
  if (read.ended) {
    // The handler answered its client without the node (a method that is
    // not offered, a wrong server instance) or the client went away: the
    // connection's end, nothing the node failed at.
    task.logger().info("thrift config task {} ended without a request", id.to_string());
    state_.thriftconfigthreadchannels.erase(found);
    return std::nullopt;
  }
  if (read.rearm_failure) {
    log().warn("thrift config task read error: {}", NodeError(ce::CannotMIORegister{*read.rearm_failure}).debug());
    // A connection carries one request: one already read is carried out and
    // answered all the same. Without one, the client is better told now
    // (its request cannot reach the node) than left waiting for an answer.
    if (!read.request) {
      state_.thriftconfigthreadchannels.erase(found);
      return std::nullopt;
    }
  }
  // A read that ended nothing and carried no request needs nothing more.
  if (!read.request) return std::nullopt;

  using C = ipc::Configure;
  auto& request = *read.request;
  if (auto* start = request.get<C::StartNode>()) {
    // Each request becomes an internal event tagged with its task id.
    queue({node_event::NodeStartup{std::move(start->name), start->level, start->systemid, start->capabilities}, id});
  } else if (request.is<C::StopNode>()) {
    queue({node_event::NodeStop{}, id});
  } else if (auto* parameters = request.get<C::CreatePeeringFromParameters>()) {
    // A failed Interface creation does not stop the loop; its error is carried in the PeerCreate
    // event instead.
    auto created = rift_foundation::interface::Interface::create(std::move(parameters->parameters));
    node_event::PeerCreateSource source{
        created.ok() ? node_event::PeerCreateSource{rift_foundation::routes::AsyncObjectRef<
                           rift_foundation::interface::Interface>::from(std::move(created).value())}
                     : node_event::PeerCreateSource{created.error()}};
    queue({node_event::PeerCreate{std::move(source)}, id});
  } else if (auto* start_peering = request.get<C::StartPeering>()) {
    queue({node_event::PeerStart{start_peering->linkid}, id});
  } else if (auto* stop_peering = request.get<C::StopPeering>()) {
    queue({node_event::PeerStop{stop_peering->linkid}, id});
  } else if (auto* destroy = request.get<C::DestroyPeering>()) {
    queue({node_event::PeerDestroy{destroy->linkid}, id});
  } else if (request.is<C::Nothing>()) {
    queue({node_event::Nothing{}, id});
  } else {
    // Any other request kind is taken as impossible from this service and ends the process.
    unexpected("CreatePeeringFromInterface from the configuration service");
  }
  return std::nullopt;
}

// ---- components, starter and peers ---------------------------------------

HandlerResult EventLoop::on_lsdb() {
  auto& lsdb = context_.channels.lsdb;
  if (!lsdb) unexpected("LSDB channel missing");
  auto read = recv_on_token(log(), token(Index::LSDB), lsdb->rx(), context_.poll);
  // With no message, the read's error is returned, or nothing. A message read together with an
  // error is handled first, and the error is returned afterwards.
  if (!read.message) return std::move(read.error);
  auto& message = *read.message;
  if (messaging().enabled(runtime::Level::Debug)) messaging().debug("received {}", message);
  if (auto* client = message.get<ipc::LSDB2Client>()) {
    if (auto* changed = client->get<ipc::LSDB2Client::TIEsChanged>()) {
      // LSDB2Client kinds other than these two are ignored.
      queue(node_event::TiesChangedFromLSDB{std::move(changed->ties)});
    } else if (auto* expired = client->get<ipc::LSDB2Client::TIEsExpired>()) {
      queue(node_event::TiesExpiredFromLSDB{std::move(expired->ties)});
    }
  } else if (auto* to_node = message.get<ipc::LSDB2Node>()) {
    if (auto* created = to_node->get<ipc::PeerCreated2Node>()) {
      queue(node_event::PeerCreatedFromLSDB{created->peer});
    } else if (auto* idle = to_node->get<ipc::PeerIdle2Node>()) {
      queue(node_event::PeerIdleFromLSDB{idle->peer});
    } else if (auto* snap = to_node->get<ipc::LSDBSnap>()) {
      messaging().debug("rcvd SnapLSDB from LSDB");
      // A snapshot goes straight to the topology; a failed send ends the node.
      if (auto r = node_.topology_tx.send(FromNodeIPCMessage(std::move(*snap))); !r.ok())
        return ce::without_message(r.error());
    } else {
      unexpected("Idle2Node from the LSDB before shutdown");
    }
  } else {
    unexpected("statistics from the LSDB");
  }
  return std::move(read.error);
}

HandlerResult EventLoop::on_ztp() {
  auto& ztp = context_.channels.ztp;
  if (!ztp) unexpected("ZTP channel missing");
  auto read = recv_on_token(log(), token(Index::ZTP), ztp->rx(), context_.poll);
  if (!read.message) return std::move(read.error);
  auto& message = *read.message;
  if (messaging().enabled(runtime::Level::Debug)) messaging().debug("received {}", message);
  if (auto* client = message.get<ipc::ZTP2Client>()) {
    // A client message from ZTP is taken as a level-offer change; its derived level becomes the
    // node's configured level.
    node_.configured_level = client->get<ipc::ZTP2Client::ZTPOffersLevelsChanged>()->offer.derived_level;
  } else {
    auto& to_node = *message.get<ipc::ZTP2Node>();
    if (auto* created = to_node.get<ipc::PeerCreated2Node>()) {
      queue(node_event::PeerCreatedFromZTP{created->peer});
    } else if (auto* idle = to_node.get<ipc::PeerIdle2Node>()) {
      queue(node_event::PeerIdleFromZTP{idle->peer});
    } else {
      unexpected("Idle2Node from ZTP before shutdown");
    }
  }
  return std::move(read.error);
}

HandlerResult EventLoop::on_main() {
  auto read = recv_on_token(log(), token(Index::MAIN), node_.topology_rx, context_.poll);
  if (!read.message) return std::move(read.error);
  auto& message = *read.message;
  if (messaging().enabled(runtime::Level::Debug)) messaging().debug("received from main {}", message);
  using C = ipc::Configure;
  if (auto* configure = message.get<C>()) {
    if (auto* start = configure->get<C::StartNode>()) {
      log().debug("startnode {} sid: {} level {} flags {}", start->name, start->systemid,
                  ipc::to_debug_string(start->level), ipc::to_debug_string(start->capabilities));
      // A second StartNode after a system identifier is set ends the node with a StartupError.
      if (node_.systemid) return NodeError(ce::StartupError{fmt::format("Node {} already started", start->name)});
      queue(node_event::NodeStartup{std::move(start->name), start->level, start->systemid, start->capabilities});
    } else if (configure->is<C::StopNode>()) {
      queue(node_event::NodeStop{});
    } else if (auto* create = configure->get<C::CreatePeeringFromInterface>()) {
      queue(node_event::PeerCreate{node_event::PeerCreateSource{std::move(create->intf)}});
    } else if (auto* start_peering = configure->get<C::StartPeering>()) {
      queue(node_event::PeerStart{start_peering->linkid});
    } else if (auto* stop_peering = configure->get<C::StopPeering>()) {
      queue(node_event::PeerStop{stop_peering->linkid});
    } else if (auto* destroy = configure->get<C::DestroyPeering>()) {
      queue(node_event::PeerDestroy{destroy->linkid});
    } else {
      unexpected("a configuration service request from the starter");
    }
  } else if (auto* snap = message.get<FromTopologyIPCMessage::SnapLSDB>()) {
    if (!context_.channels.lsdb) unexpected("LSDB channel missing");
    (void)context_.channels.lsdb->tx().send(ipc::Node2LSDB{ipc::Node2LSDB::SnapLSDB{snap->direction}});
  } else if (auto* add = message.get<FromTopologyIPCMessage::LSDBAddLocalNorthBoundPrefixes>()) {
    messaging().debug("rcvd AddLocalNorthBoundPrefixes");
    if (!context_.channels.rib || !context_.channels.lsdb) unexpected("RIB or LSDB channel missing");
    ipc::Node2RIB::RIBAddLocalInterfacePrefixes to_rib;
    to_rib.prefixes.reserve(add->prefixes.size());
    // The RIB receives only the prefixes; the LSDB receives the full prefix map with metrics. The
    // RIB is sent to first, and either failed send ends the node.
    for (const auto& [prefix, metric] : add->prefixes) to_rib.prefixes.push_back(prefix);
    if (auto r = context_.channels.rib->tx().send(ipc::Node2RIB{std::move(to_rib)}); !r.ok())
      return ce::without_message(r.error());
    if (auto r = context_.channels.lsdb->tx().send(
            ipc::Node2LSDB{ipc::Node2LSDB::LSDBAddLocalNorthBoundPrefixes{std::move(add->prefixes)}});
        !r.ok())
      return ce::without_message(r.error());
  } else {
    unexpected("a message meant for the starter");
  }
  return std::move(read.error);
}

HandlerResult EventLoop::on_peer(Token t) {
  // Peer tokens are turned back into peer ids; an unknown one is logged and ignored.
  auto found = node_.peers.find(UniqueSystemID::from_token(t));
  if (found == node_.peers.end()) {
    log().crit("unexpected peer token sending {}", t);
    return std::nullopt;
  }
  auto& fsm = found->second;
  const auto channels = fsm.peer_channels();
  // A peer of a node that ran out ends by itself; its thread has reported
  // that, with the limit, before its channel closed.
  const bool node_ran_out = ran_out();
  // When the node has run out, receive errors are not logged. Only a disconnection is reported, at
  // Info.
  auto read = recv_on_token(node_ran_out ? Logger::discard() : log(), t, channels->rx(), context_.poll,
                            std::string_view(fsm.name()));
  if (node_ran_out && read.error && read.error->kind() == NodeError::ChannelRecvError)
    log().info("recv_on_token: {}/{} disconnected", fsm.name(), FromPeerIPCMessage::name());
  if (!read.error) {
    // When the read has no error, `refused` can still turn it into a re-arm failure.
    if (auto refusal = refused(Refusable::PeerRearm)) read.error = NodeError(ce::CannotMIORegister{std::move(*refusal)});
  }
  // A starter peer whose channel failed without a message ends the node, unless the failure was
  // only a re-arm failure.
  if (!read.message && read.error && read.error->kind() != NodeError::CannotMIORegister &&
      state_.starter_peers.contains(t)) {
    // A peer the starter created ended by itself (it could not start its
    // flooding, say): the starter learns it only from this node's end.
    return NodeError(ce::StartupError{fmt::format("peer {} ended before its node stopped it", fsm.name())});
  }
  if (read.message) {
    auto& message = *read.message;
    if (messaging().enabled(runtime::Level::Debug)) messaging().debug("received from peer {} {}", fsm.name(), message);
    if (auto* client = message.get<ipc::Peer2Client>()) {
      if (auto* up = client->get<ipc::Peer2Client::PeerUp>()) {
        // Both PeerUp and PeerRemoteChanged become the same up-change event carrying the neighbor.
        queue(node_event::PeerUpChangeFromPeer{t, std::move(up->neighbor)});
      } else if (auto* changed = client->get<ipc::Peer2Client::PeerRemoteChanged>()) {
        queue(node_event::PeerUpChangeFromPeer{t, std::move(changed->neighbor)});
      } else if (client->is<ipc::Peer2Client::PeerDown>()) {
        queue(node_event::PeerDownFromPeer{t});
      } else {
        log().crit("unexpected message {}", message);
      }
    } else if (message.is<ipc::Idle2Node>()) {
      queue(node_event::PeerIdleFromPeer{t});
    } else {
      log().crit("unexpected message {}", message);
    }
  }
  // A closed channel has been logged and taken off the poll: the peer has
  // ended and has nothing more to say. A channel that cannot be re-armed
  // would never report the peer's next message, its idle among them: like
  // a component's, that failure stops the node, once the message read with
  // it has been handled.
  if (read.error && read.error->kind() == NodeError::CannotMIORegister) return std::move(read.error);
  // Other read errors, such as a closed channel, do not stop the node; only re-arm failures are
  // returned, after any message has been queued.
  return std::nullopt;
}

}  // namespace rift_node
