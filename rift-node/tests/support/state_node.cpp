/*
 * Runs a state-service server on a loopback port, driven by a poll loop on its own thread, the way
 * a node's main loop would drive it. learn and forget buffer TIE changes under pending_mutex_.
 * Each accepted connection increments the service_requests statistic, passes the buffered changes
 * to the context, and is scheduled on the ThriftServer with a new processor. The destructor sends
 * on the stop channel; the loop then resets the server and returns, and the destructor joins the
 * thread.
 */
#include "support/state_node.hpp"

#include <memory>
#include <stdexcept>

#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/runtime/poll.hpp"

namespace rift_node_test {

namespace runtime = rift_foundation::runtime;
namespace ts = rift_foundation::thrift_server;
using rift_node::thrift_context::NodeThriftContext;
using rift_node::thrift_state::StateServiceProcessor;
using rift_node::thrift_state::ThriftStateHandler;

namespace {
// Two distinct tokens separate the stop channel's events from the listener's within one poll.
constexpr runtime::Token kStateListener{1ull << 40};
constexpr runtime::Token kStateStop{(1ull << 40) + 1};
}  // namespace

StateNode::StateNode(Options options)
    : pool_(options.workers),
      options_(std::move(options)),
      context_(runtime::Logger::discard(), options_.server_instance, {}, {}) {
  // Binding to port 0 lets the system choose a free port, which the next line reads back for
  // port().
  auto listener = ts::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(0));
  if (!listener.ok()) throw std::runtime_error("bind: " + listener.error().to_string());
  port_ = listener->local_addr()->port;
  // The server is built before the thread starts, so accept_all never finds it empty.
  server_.emplace(runtime::Logger::discard(), 25, ts::THRIFT_SERVER_TIMEOUT, false, pool_);
  auto stop_channel = runtime::channel<int>();
  if (!stop_channel.ok()) runtime::fatal("state node: no channel");
  auto [stop_tx, stop_rx] = std::move(stop_channel).value();
  stop_.emplace(std::move(stop_tx));
  // The listener and the stop receiver are moved into the thread, so run owns them for the loop's
  // whole life.
  thread_ = std::thread([this, l = std::move(listener).value(), rx = std::move(stop_rx)]() mutable {
    run(std::move(l), std::move(rx));
  });
}

// The value sent is ignored; any message wakes the loop, which resets the server before the join
// returns.
StateNode::~StateNode() {
  (void)stop_->send(0);
  thread_.join();
}

// A later learn cancels a pending removal of the same id, and a repeated id keeps only the newest
// ref.
void StateNode::learn(rift_foundation::ties::TIEWeakAsyncRef ref) {
  std::lock_guard lock(pending_mutex_);
  const auto id = ref.key().id();
  removals_.erase(id);
  changes_.insert_or_assign(id, std::move(ref));
}

// Dropping any pending change means the id is handed over only as a removal.
void StateNode::forget(const rift_foundation::ties::TIEID& id) {
  std::lock_guard lock(pending_mutex_);
  changes_.erase(id);
  removals_.insert(id);
}

// Both sources are edge-triggered, so each wakeup must drain them: accept_all accepts until accept
// fails.
void StateNode::run(ts::TcpListener listener, runtime::Receiver<int> stop) {
  auto poll = runtime::Poll::create();
  if (!poll.ok()) runtime::fatal("state node: no poll");
  (void)poll->register_(stop, kStateStop, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
  (void)listener.set_nonblocking(true);
  (void)poll->register_(listener, kStateListener, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
  runtime::Events events(16);
  for (;;) {
    if (!poll->poll(events).ok()) return;
    for (const auto& event : events) {
      if (event.token == kStateStop) {
        // A stop event ends the loop at once, and any other events in the same batch are skipped.
        server_.reset();
        return;
      }
      if (event.token == kStateListener) accept_all(listener);
    }
  }
}

void StateNode::accept_all(ts::TcpListener& listener) {
  for (;;) {
    auto stream = listener.accept();
    if (!stream.ok()) return;
    context_.nodestatistics()->write([](auto& stats) { stats.service_requests = stats.service_requests.value_or(0) + 1; });
    {
      // The lock keeps learn and forget from changing the maps while the context takes them.
      std::lock_guard lock(pending_mutex_);
      context_.update_tie_headers(removals_, changes_);
    }
    // Each connection gets its own handler built from the shared context, and request ids count up
    // from 1.
    auto processor = std::make_unique<StateServiceProcessor>(ThriftStateHandler(context_, options_.clock));
    (void)server_->schedule_request(++request_counter_, std::move(stream).value(), std::move(processor));
  }
}

}  // namespace rift_node_test
