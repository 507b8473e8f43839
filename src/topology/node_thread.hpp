// The thread a node of a topology runs on: what the topology hands it, the
// handle the topology keeps to join it, and the one seam through which the
// topology starts it, so that a stand-in can take the node's place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/thread_scope.hpp"

namespace rift::topology {

using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromTopologyIPCMessage;
using rift_foundation::models::encoding::LeafIndications;
using rift_foundation::models::redispublisher::RedisUrl;
using rift_foundation::runtime::Logger;
using rift_foundation::runtime::Receiver;
using rift_foundation::runtime::Sender;

// Everything a node thread needs to construct and run its node; moved into
// the thread when it starts.
struct NodeThreadParams {
  Logger logger;
  Receiver<FromTopologyIPCMessage> from_topology;
  Sender<FromNodeIPCMessage> to_topology;
  std::optional<RedisUrl> redis_url;
  std::string name;
  std::optional<uint16_t> state_port;
  std::optional<uint16_t> config_port;
  bool flat_flooding = false;
  bool end_of_run_dump = false;
  bool suppress_interface_routes = false;
  bool flood_reduction = true;
  std::optional<LeafIndications> leaf_indication;
};

// None when the node ended normally, else why it did not.
using NodeThreadResult = std::optional<std::string>;

// A running node thread, on a small stack: a fabric runs thousands of
// threads. Joined once, explicitly by the topology at its shutdown; a handle
// dropped unjoined joins on destruction, so no node thread outlives the
// topology that started it.
class NodeThread {
 public:
  // Runs `body` on a thread of its own. A thread the system refuses leaves
  // a handle that has ended at once with the refusal as its result (see
  // start_failure); `body` is then dropped unrun.
  template <class F>
    requires std::is_invocable_r_v<NodeThreadResult, F&&>
  static NodeThread start(F body, std::string_view name = "a node") {
    auto scope = std::make_unique<rift_node::ThreadScope>();
    auto thread = scope->spawn(std::move(body));
    if (!thread.ok()) return NodeThread(rift_node::thread_refused(name, thread.error()));
    return NodeThread(std::move(scope), std::move(thread).value());
  }

  NodeThread(NodeThread&&) noexcept = default;
  NodeThread& operator=(NodeThread&& other) noexcept;
  NodeThread(const NodeThread&) = delete;
  NodeThread& operator=(const NodeThread&) = delete;
  ~NodeThread() = default;

  bool joinable() const { return thread_ ? !thread_->joined() : !refused_joined_; }
  // Why the thread could not be started; none when it runs or ran.
  const std::optional<std::string>& start_failure() const { return refused_; }
  // Waits for the thread's end and yields its result; a second join is
  // fatal. A body that ended by an exception yields a text saying so.
  NodeThreadResult join();

 private:
  NodeThread(std::unique_ptr<rift_node::ThreadScope> scope, rift_node::ScopedThread thread)
      : scope_(std::move(scope)), thread_(std::move(thread)) {}
  explicit NodeThread(std::string refused) : refused_(std::move(refused)) {}
  // The scope joins the thread when the handle goes.
  std::unique_ptr<rift_node::ThreadScope> scope_;
  std::optional<rift_node::ScopedThread> thread_;
  std::optional<std::string> refused_;
  bool refused_joined_ = false;
};

// The seam: starts the thread of one node. The program passes the real node
// thread; tests pass a stand-in that records what the node is sent.
using SpawnNode = std::function<NodeThread(NodeThreadParams)>;

// The real node thread: constructs the node and runs it until it stops.
// Its result names the node: "node <name> creation failed with <error>" or
// "node <name> exited with <error>".
NodeThread spawn_node_thread(NodeThreadParams params);

}  // namespace rift::topology
