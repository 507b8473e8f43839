/*
 * Runs one node on a thread of a ThreadScope and turns how that thread ends into an optional
 * result text. start packs the logger, the node's command and answer channel ends, the Redis URL
 * and both ports into a StartRecord, spawns run_node with it, then polls the answers receiver and
 * treats the first message as the sign that the node takes commands. stop only sends StopNode over
 * the command channel.
 */
#include "standalone/standalone.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_node/node.hpp"
#include "rift_node/real_constructors.hpp"

namespace rift_node::standalone {

namespace {

// Sleep between two empty polls of the answers receiver in start.
constexpr std::chrono::milliseconds READY_POLL{100};

// What the node thread is started with.
struct StartRecord {
  runtime::Logger logger;
  runtime::Receiver<ipc::FromTopologyIPCMessage> commands;
  runtime::Sender<ipc::FromNodeIPCMessage> answers;
  std::optional<rift_foundation::models::redispublisher::RedisUrl> redis_url;
  std::optional<uint16_t> state_port;
  std::optional<uint16_t> config_port;
};

// Node creation and node run failures both become a text that is passed its error number; a run
// with no failure gives nullopt, the thread's normal end with no result text.
ThreadResult run_node(StartRecord start) {
  auto node = Node::create(std::move(start.logger), std::move(start.commands), std::move(start.answers), false,
                           std::move(start.redis_url), false, false, start.state_port, start.config_port,
                           rift_foundation::models::encoding::NodeCapabilities::default_capabilities());
  if (!node.ok())
    return rift_foundation::with_limit_note("node creation failed with " + node.error().to_string(),
                                            node.error().errnum);
  const auto failure = Node::failure_of(Node::run(std::move(node).value()));
  if (!failure) return std::nullopt;
  return rift_foundation::with_limit_note("node exited with " + failure->debug(),
                                          rift_foundation::error_number(*failure));
}

}  // namespace

rift_foundation::Result<ScopedThread, std::string> start(
    ThreadScope& scope, const runtime::Logger& logger,
    std::optional<rift_foundation::models::redispublisher::RedisUrl> redis_url,
    runtime::Receiver<ipc::FromTopologyIPCMessage> node_commands, runtime::Sender<ipc::FromNodeIPCMessage> node_answers,
    runtime::Receiver<ipc::FromNodeIPCMessage> answers, std::optional<uint16_t> state_port,
    std::optional<uint16_t> config_port) {
  // The record is moved into a mutable lambda so run_node can move the channels and URL out of it
  // once, on the new thread.
  auto spawned =
      scope.spawn([start = StartRecord{logger, std::move(node_commands), std::move(node_answers), std::move(redis_url),
                                       state_port, config_port}]() mutable { return run_node(std::move(start)); });
  if (!spawned.ok()) return rift_foundation::err(thread_refused("the node", spawned.error()));
  ScopedThread thread = std::move(spawned).value();
  for (;;) {
    auto received = answers.try_recv();
    if (received.ok()) {
      // Any first answer other than Node2Topology ends the process.
      if (!received.value().is<ipc::Node2Topology>()) runtime::fatal("internal error: entered unreachable code");
      return thread;
    }
    // Disconnected means the node thread dropped its sender; join waits for it, and its result
    // text, if any, is appended after a colon.
    if (received.error() == rift_foundation::RecvFailure::Disconnected) {
      // The node ended before it was ready: its end says why.
      std::string text("cannot receive ready to receive from node: Disconnected");
      const ThreadEnd& end = thread.join();
      if (end.result) text += ": " + *end.result;
      return rift_foundation::err(std::move(text));
    }
    // Empty queue: poll again. There is no time limit, so start blocks until the node reports
    // ready or its thread is gone.
    std::this_thread::sleep_for(READY_POLL);
  }
}

rift_foundation::Result<void, runtime::SendError<ipc::FromTopologyIPCMessage>> stop(
    const runtime::Sender<ipc::FromTopologyIPCMessage>& commands) {
  return commands.send(ipc::Configure{ipc::Configure::StopNode{}});
}

}  // namespace rift_node::standalone
