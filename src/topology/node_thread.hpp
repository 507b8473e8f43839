// The thread a node of a topology runs on: what the topology hands it, the
// handle the topology keeps to join it, and the one seam through which the
// topology starts it, so that a stand-in can take the node's place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"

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

// A running node thread. Joined once, explicitly by the topology at its
// shutdown; a handle dropped unjoined joins on destruction, so no node
// thread outlives the topology that started it.
class NodeThread {
 public:
  // Runs `body` on a thread of its own; failing to start a thread is fatal.
  static NodeThread start(std::function<NodeThreadResult()> body);

  NodeThread(NodeThread&&) noexcept = default;
  NodeThread& operator=(NodeThread&& other) noexcept;
  NodeThread(const NodeThread&) = delete;
  NodeThread& operator=(const NodeThread&) = delete;
  ~NodeThread();

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread's end and yields its result; a second join is fatal.
  NodeThreadResult join();

 private:
  NodeThread(std::thread thread, std::shared_ptr<NodeThreadResult> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  std::thread thread_;
  std::shared_ptr<NodeThreadResult> result_;
};

// The seam: starts the thread of one node. The program passes the real node
// thread; tests pass a stand-in that records what the node is sent.
using SpawnNode = std::function<NodeThread(NodeThreadParams)>;

}  // namespace rift::topology
