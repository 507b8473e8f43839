/*
 * Runs a loopback configuration-service endpoint on its own thread, so tests can talk to it with a
 * real Thrift client. The constructor binds the listener, builds the server and a stop channel,
 * and only then starts the thread running run, which polls the stop receiver, the listener and
 * each connection's request receiver. accept_all gives each accepted stream its own pair of
 * channels, a task context registered with the poll under the task's token, and a handler
 * scheduled on the server. run records each request that arrives on a context under mutex_, asks
 * the script for an answer, and on an answer sends it back and drops that context. The destructor
 * signals the stop channel and joins the thread.
 */
#include "support/test_node.hpp"

#include <cerrno>
#include <stdexcept>

#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_node_test {

namespace runtime = rift_foundation::runtime;
namespace ts = rift_foundation::thrift_server;
using namespace rift_node::thrift_config;

namespace {
// 1ull << 40 is 1099511627776, far above the task tokens (first_token 1, last_token 4097 in the
// task-ID test), so neither fixed token can be taken for a connection's context.
constexpr runtime::Token kListener{1ull << 40};
constexpr runtime::Token kStop{(1ull << 40) + 1};
}  // namespace

// Port 0 lets the system pick a free port; the port actually bound is read back into port_ so
// tests know where to connect.
TestNode::TestNode(Options options) : options_(std::move(options)) {
  auto listener = ts::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(0));
  if (!listener.ok()) throw std::runtime_error("bind: " + listener.error().to_string());
  port_ = listener->local_addr()->port;
  server_.emplace(options_.logger, 25, ts::THRIFT_SERVER_TIMEOUT, true, pool_);
  auto stop_channel = runtime::channel<int>();
  if (!stop_channel.ok()) runtime::fatal("test node: no channel");
  auto [stop_tx, stop_rx] = std::move(stop_channel).value();
  stop_.emplace(std::move(stop_tx));
  // The thread is started last so that server_ and stop_ are already set when run uses them; the
  // listener and the stop receiver move into the thread and live only there.
  thread_ = std::thread([this, l = std::move(listener).value(), rx = std::move(stop_rx)]() mutable {
    run(std::move(l), std::move(rx));
  });
}

// The stop message wakes run's poll; run then clears the contexts and the server before returning,
// and join waits for that teardown.
TestNode::~TestNode() {
  (void)stop_->send(0);
  thread_.join();
}

// The loop thread appends to requests_, so the copy is taken under the same lock.
std::vector<std::string> TestNode::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestNode::run(ts::TcpListener listener, runtime::Receiver<int> stop) {
  // Both registrations are edge-triggered and their results are ignored: a failed registration
  // simply means that source never wakes the loop.
  auto poll = runtime::Poll::create();
  if (!poll.ok()) runtime::fatal("test node: no poll");
  (void)poll->register_(stop, kStop, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
  (void)listener.set_nonblocking(true);
  (void)poll->register_(listener, kListener, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
  runtime::Events events(16);
  for (;;) {
    // A poll failure ends the loop at once, leaving contexts_ and server_ for the destructor's
    // members to release.
    if (!poll->poll(events).ok()) return;
    for (const auto& event : events) {
      if (event.token == kStop) {
        // Contexts go before the server: dropping a context drops its answer sender, and a handler
        // waiting on it then sees a disconnected channel (as in the forward test) instead of
        // waiting out its time-out.
        contexts_.clear();
        server_.reset();
        return;
      }
      if (event.token == kListener) {
        // The listener is edge-triggered, so every pending connection must be accepted now;
        // accept_all loops until accept fails.
        accept_all(listener, *poll);
        continue;
      }
      // Any other token is a task token whose value keys contexts_; an event for a context already
      // erased is skipped.
      auto found = contexts_.find(event.token.value);
      if (found == contexts_.end()) continue;
      auto& context = found->second;
      auto read =
          rift_foundation::miochannelread::recv_on_token(context.logger(), event.token, context.requests(), *poll);
      if (!read.message) continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(rift_foundation::ipc::to_debug_string(*read.message));
      }
      // A script answer goes back on that connection's answer channel and its context is erased,
      // so later requests on the same connection are no longer read. With no answer, the context
      // stays and the handler waits until answer_timeout.
      if (auto answer = options_.script(*read.message)) {
        (void)context.answers().send(std::move(*answer));
        contexts_.erase(found);
      }
    }
  }
}

void TestNode::accept_all(ts::TcpListener& listener, runtime::Poll& poll) {
  for (;;) {
    auto stream = listener.accept();
    // An accept error, including there being nothing left to accept, ends this drain.
    if (!stream.ok()) return;
    // Counts accepted streams; the count is the request number handed to schedule_request.
    ++request_counter_;
    auto requests = runtime::channel<Configure>();
    auto answers = runtime::channel<FromNodeIPCMessage>();
    if (!requests.ok() || !answers.ok()) runtime::fatal("test node: no channel");
    auto [request_tx, request_rx] = std::move(requests).value();
    auto [answer_tx, answer_rx] = std::move(answers).value();
    // Task IDs come from a shared counter that wraps after 4096, so a long test could see an ID
    // again.
    const auto task = ThriftConfigTaskID::next();
    auto logger = options_.logger.child("task ID", options_.server_instance);
    // The context takes the node's ends (answer sender, request receiver) and registers the
    // receiver with the poll under the task's token; a failure here is fatal to the test process.
    auto context =
        ThriftConfigTaskContext::create(std::move(answer_tx), std::move(request_rx), poll, logger, task.token());
    if (!context.ok()) runtime::fatal("test node: " + context.error().debug());
    // Keyed by task.value because run looks contexts up by event.token.value, which relies on a
    // task's token carrying the same value (ID 5 has token 5 in the context test).
    contexts_.emplace(task.value, std::move(context).value());
    // The handler gets the connection's ends (answer receiver, request sender), so it forwards
    // over exactly the channels the context above serves.
    auto handler = std::make_unique<ThriftConfigHandler>(logger, options_.server_instance, task, std::move(answer_rx),
                                                         std::move(request_tx), options_.answer_timeout);
    (void)server_->schedule_request(request_counter_, std::move(stream).value(),
                                    std::make_unique<ConfigServiceProcessor>(std::move(handler)));
  }
}

}  // namespace rift_node_test
