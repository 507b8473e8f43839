// The node's two-phase shutdown: every component and peer thread is told to
// go idle and the node waits, at most LAST_RESORT_TIMEOUT, for each to
// answer; then every thread is told to quit and is joined. The result of
// the main phase survives: a node that failed does not end as a normal exit.
#include <fmt/format.h>

#include <stdexcept>
#include <utility>
#include <variant>

#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_node/node_loop.hpp"
#include "rift_node/thrift_config.hpp"

namespace rift_node {

namespace {

namespace ce = rift_foundation::component_error;
namespace runtime = rift_foundation::runtime;
using rift_foundation::RecvFailure;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using thrift_config::ThriftConfigTaskID;

// A stop's message refused by a thread that has already ended is a
// consequence of that end, which its join reports; a send the system
// refuses is an error of its own.
template <class F>
runtime::Level level_of(const F& failure) {
  return std::holds_alternative<rift_foundation::IoError>(failure.failure) ? runtime::Level::Error
                                                                          : runtime::Level::Info;
}

}  // namespace

template <class M>
void EventLoop::recv_idle(Token t, runtime::Receiver<M>& rx, std::string_view name) {
  auto received = rx.try_recv();
  if (!received.ok() && received.error() == RecvFailure::Disconnected) {
    // The thread ended before its idle answer: a consequence of the stop,
    // or of a failure its thread has reported and its join reports again.
    log().info("recv_idle: disconnected {}", name);
    (void)context_.poll.deregister(rx);
    idles_.insert(t);
    return;
  }
  (void)context_.poll.reregister(rx, t, CHANNEL_INTEREST, CHANNEL_OPT);
  if (!received.ok() || M::is_idle2node(received.value())) idles_.insert(t);
}

void EventLoop::recv_idle_main() {
  auto received = node_.topology_rx.try_recv();
  if (received.ok()) {
    // The starter kept talking to a node that was stopping on its own; the
    // message is dropped with the rest of what the stop leaves unread.
    log().info("unexpected message from topology on IDLE {}", received.value());
    (void)context_.poll.reregister(node_.topology_rx, token(Index::MAIN), CHANNEL_INTEREST, CHANNEL_OPT);
  } else if (received.error() == RecvFailure::Disconnected) {
    log().error("recv_idle: channel from topology disconnected");
    (void)context_.poll.deregister(node_.topology_rx);
  } else {
    log().error("recv_idle: nothing to read from topology");
  }
}

// Readiness skipped with the rest of the main phase's last batch would
// never be reported again on an edge-triggered registration, and an idle
// answer queued behind it would be missed: every thread's channel is
// re-armed, and reported again if it holds messages.
void EventLoop::rearm_thread_channels() {
  auto& poll = context_.poll;
  const auto rearm = [&](auto& rx, Index index) {
    (void)poll.reregister(rx, token(index), CHANNEL_INTEREST, CHANNEL_OPT);
  };
  auto& c = context_.channels;
  if (c.lsdb) rearm(c.lsdb->rx(), Index::LSDB);
  if (c.ztp) rearm(c.ztp->rx(), Index::ZTP);
  if (c.spf) rearm(c.spf->rx(), Index::SPF);
  if (c.spo) rearm(c.spo->rx(), Index::SPO);
  if (c.rib) rearm(c.rib->rx(), Index::RIB);
  if (c.fre) rearm(c.fre->rx(), Index::FRE);
  if (c.lsdbp) rearm(c.lsdbp->rx(), Index::LSDBPERSISTENCY);
  if (c.ribp) rearm(c.ribp->rx(), Index::RIBPERSISTENCY);
  for (auto& [id, fsm] : node_.peers) {
    (void)poll.reregister(fsm.peer_channels()->rx(), id.into_token(), CHANNEL_INTEREST, CHANNEL_OPT);
  }
}

void EventLoop::send_quit_to_all() {
  for (const auto& [t, sender] : state_.threadchannels) {
    if (auto r = sender.send(rift_foundation::ipc::Quit{}); !r.ok())
      log().log(level_of(r.error()), "cannot send Quit to client {} {}", t, ce::failure_text(r.error()));
  }
}

Node::RunResult EventLoop::shutdown() {
  auto& threadchannels = state_.threadchannels;
  // None: the main phase ended on a stop request.
  std::optional<NodeError> failure = state_.result;
  if (failure && failure->kind() == NodeError::NormalExit) failure.reset();
  log().debug("starting 2 phase shutdown for {} threads on res {}", threadchannels.size(), result_text(state_.result));

  state_.thriftconfigthreadchannels.clear();
  node_.pending_config_tasks->store(0, std::memory_order_relaxed);
  idles_.clear();
  idles_.reserve(threadchannels.size());

  messaging().debug("shutting down Thrift servers");
  for (const std::size_t index : {CONFIG_SERVICE, STATE_SERVICE}) {
    auto& service = node_.services[index];
    if (service.listener) {
      if (auto r = context_.poll.deregister(*service.listener); !r.ok())
        log().error("cannot deregister thrift server socket: {}", r.error().to_string());
    }
    service.server.reset();
  }

  messaging().debug("sending MoveToIdle to all threads");
  for (const auto& [t, sender] : threadchannels) {
    if (auto r = sender.send(rift_foundation::ipc::MoveToIdle{}); !r.ok()) {
      idles_.insert(t);
      log().log(level_of(r.error()), "cannot send MoveToIdle to {}, {}", t, ce::failure_text(r.error()));
    }
  }

  rearm_thread_channels();

  bool waited = false;
  if (!arm_timer(LAST_RESORT_TIMEOUT, Index::TIMEROFLASTRESORT)) {
    // Without the last resort a silent thread would hold the node for ever.
    log().error("cannot arm the last resort timer, quitting all threads without waiting for idles");
    send_quit_to_all();
    if (!failure) failure = NodeError(ce::TimerError{});
  } else if (!threadchannels.empty()) {
    waited = true;
    bool finished = false;
    while (!finished) {
      if (auto r = context_.poll.poll(state_.events); !r.ok())
        runtime::fatal("cannot pull events " + r.error().to_string());
      for (const auto& event : state_.events) {
        if (finished) break;
        const Token t = event.token;
        auto& c = context_.channels;
        if (t == token(Index::TIMERS)) {
          while (auto expired = state_.timer->poll()) {
            if (*expired != token(Index::TIMEROFLASTRESORT)) continue;
            log().crit("Waiting for Idles expired, hard node shutdown with {} peers not responding to Idle",
                       threadchannels.size() - idles_.size());
            for (const auto& entry : threadchannels) idles_.insert(entry.first);
          }
        } else if (t == token(Index::LSDB) && c.lsdb) {
          recv_idle(t, c.lsdb->rx(), "LSDB");
        } else if (t == token(Index::SPF) && c.spf) {
          recv_idle(t, c.spf->rx(), "SPF");
        } else if (t == token(Index::ZTP) && c.ztp) {
          recv_idle(t, c.ztp->rx(), "ZERO TOUCH PROVISIONING");
        } else if (t == token(Index::SPO) && c.spo) {
          recv_idle(t, c.spo->rx(), "SOUTH PREFIX ORIGINATION");
        } else if (t == token(Index::RIB) && c.rib) {
          recv_idle(t, c.rib->rx(), "RIB");
        } else if (t == token(Index::LSDBPERSISTENCY) && c.lsdbp) {
          recv_idle(t, c.lsdbp->rx(), "LSDB PERSIST");
        } else if (t == token(Index::RIBPERSISTENCY) && c.ribp) {
          recv_idle(t, c.ribp->rx(), "RIB PERSIST");
        } else if (t == token(Index::FRE) && c.fre) {
          recv_idle(t, c.fre->rx(), "FLOOD_REDUCE");
        } else if (t == token(Index::MAIN)) {
          recv_idle_main();
        } else if (auto peer = node_.peers.find(UniqueSystemID::from_token(t)); peer != node_.peers.end()) {
          const auto channels = peer->second.peer_channels();
          recv_idle(t, channels->rx(), "PEERING");
        } else {
          // TIC, a configuration task whose context is gone, a collected
          // peer: nothing of these can answer an idle.
          log().error("recv_idle: unexpected readiness on {}", t);
        }
        if (idles_.size() < threadchannels.size()) {
          messaging().debug("waiting for all idles: {} of {} in idle", idles_.size(), threadchannels.size());
        } else {
          send_quit_to_all();
          finished = true;
        }
      }
    }
  }

  node_.peers.clear();
  context_.peersgarbage.clear();
  context_.channels = SubsystemChannels{};
  // A completed wait turns a stop request into NormalExit; a failure stays.
  std::optional<NodeError> result = failure;
  if (!result && (waited || state_.result)) result = NodeError(ce::NormalExit{});
  messaging().debug("quitting and checking subsystem results: {}", result_text(result));
  join_threads(result);
  if (!result) return {};
  return rift_foundation::err(std::move(*result));
}

void EventLoop::join_threads(const std::optional<NodeError>& result) {
  std::optional<std::string> abnormal;
  for (auto& thread : state_.subsystemthreads) {
    const ThreadEnd& end = thread.handle.join();
    if (end.abnormal && !abnormal) abnormal = std::string(thread.name);
    if (end.result) log().log(thread_end_level(), "Thread {} exited with {}", thread.name, *end.result);
  }
  state_.subsystemthreads.clear();
  log().info("stopped all subsystems and halted: {}", result_text(result));
  // A thread that ended abnormally ends its node thread the same way.
  if (abnormal) throw std::runtime_error(fmt::format("thread {} ended abnormally", *abnormal));
}

}  // namespace rift_node
