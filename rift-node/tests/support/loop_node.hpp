// A node run by its real main loop on a thread of the test, as its starter
// sees it: the test sends it commands, reads its answers and collects how it
// ended. Its components and peers come from a table of constructors that
// the test gives (stubs, or stubs whose links to the node the test holds).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/component_threads.hpp"
#include "rift_node/node.hpp"
#include "rift_node/run_context.hpp"
#include "support/free_port.hpp"

namespace rift_node_test {

namespace ipc = rift_foundation::ipc;
using rift_extended_structures::uniqueid::UniqueSystemID;

// The far ends of the node's links that a test holds in place of the
// components: it can send as the LSDB, ZTP or a peer, and keep a
// component's link to the node open after the component has gone.
class HeldLinks {
 public:
  // Takes the senders toward the node of the LSDB, ZTP and every peer out
  // of their start records (the stubs keep their own copies).
  rift_node::runhelpers::Constructors wrap(rift_node::runhelpers::Constructors base);

  // Sends as the LSDB, ZTP or the peer with this id; false when the link
  // is not there (yet) or the node's end is gone.
  bool from_lsdb(ipc::FromLSDBIPCMessage m);
  bool from_ztp(ipc::FromZTPIPCMessage m);
  bool from_peer(UniqueSystemID peer, ipc::FromPeerIPCMessage m);
  // Waits (up to 10 s) until a peer with this id was started.
  bool wait_peer(UniqueSystemID peer);

  // Keeps the sender of a component toward the node for the test.
  template <class TX>
  void keep(rift_foundation::runtime::Sender<TX> tx) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::make_shared<Kept<TX>>(std::move(tx)));
  }

 private:
  struct AnyKept {
    virtual ~AnyKept() = default;
  };
  template <class TX>
  struct Kept final : AnyKept {
    explicit Kept(rift_foundation::runtime::Sender<TX> t) : tx(std::move(t)) {}
    rift_foundation::runtime::Sender<TX> tx;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<rift_foundation::runtime::Sender<ipc::FromLSDBIPCMessage>> lsdb_;
  std::optional<rift_foundation::runtime::Sender<ipc::FromZTPIPCMessage>> ztp_;
  std::map<uint64_t, rift_foundation::runtime::Sender<ipc::FromPeerIPCMessage>> peers_;
  std::vector<std::shared_ptr<AnyKept>> kept_;
};

class LoopNode {
 public:
  struct Options {
    rift_foundation::runtime::Logger logger = rift_foundation::runtime::Logger::discard();
    std::optional<uint16_t> state_port = std::nullopt;
    std::optional<uint16_t> config_port = std::nullopt;
    rift_foundation::models::encoding::NodeCapabilities capabilities =
        rift_foundation::models::encoding::NodeCapabilities::default_capabilities();
    std::optional<rift_node::RedisUrl> redis_url = std::nullopt;
    // What the system is to refuse the running node (called on its thread).
    std::function<std::optional<rift_foundation::IoError>(rift_node::Refusable)> refuse{};
  };

  // Builds the node and runs it; `constructors` must outlive the node.
  LoopNode(Options options, const rift_node::runhelpers::Constructors& constructors);
  ~LoopNode();
  LoopNode(const LoopNode&) = delete;
  LoopNode& operator=(const LoopNode&) = delete;

  bool send(ipc::FromTopologyIPCMessage m) const { return commands_->send(std::move(m)).ok(); }
  void start_node(std::string name, uint64_t systemid, std::optional<uint16_t> level = 1) const;
  void stop_node() const { send(ipc::Configure{ipc::Configure::StopNode{}}); }
  // Waits (up to 10 s) for the next message the node sends its starter.
  std::optional<ipc::FromNodeIPCMessage> next_answer(std::chrono::seconds limit = std::chrono::seconds(10));
  // Waits for the node's end (up to `limit`); none when it has not ended.
  std::optional<rift_node::Node::RunResult> wait_end(std::chrono::seconds limit = std::chrono::seconds(20));
  // "Ok(())" or the error's debug form.
  std::optional<std::string> end_text(std::chrono::seconds limit = std::chrono::seconds(20));

  const rift_node::thrift_context::NodeThriftContext& context() const { return context_; }
  uint64_t server_instance() const { return server_instance_; }
  std::size_t pending_config_tasks() const { return pending_->load(); }
  // Drops the test's command sender: the node's starter has gone.
  void drop_commands() { commands_.reset(); }

 private:
  std::optional<rift_foundation::runtime::Sender<ipc::FromTopologyIPCMessage>> commands_;
  std::optional<rift_foundation::runtime::Receiver<ipc::FromNodeIPCMessage>> answers_;
  rift_node::thrift_context::NodeThriftContext context_;
  uint64_t server_instance_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> pending_;
  std::future<rift_node::Node::RunResult> ended_;
  std::optional<rift_node::Node::RunResult> result_;
  std::thread thread_;
};

}  // namespace rift_node_test
