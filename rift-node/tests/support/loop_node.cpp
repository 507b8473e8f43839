/*
 * Runs a real node on its own thread for tests, which drive it through a command channel and read
 * from an answer channel. HeldLinks wraps the component constructors so that each time the LSDB,
 * ZTP or a peer starts, the sender it was given is recorded. Tests can then inject messages as if
 * they came from those components, and waiters are woken through a condition variable. LoopNode
 * creates the node on the caller's thread and keeps its thrift context, server instance and
 * pending config tasks. It then runs the node in a packaged_task whose future carries the run
 * result, and its destructor asks a still-running node to stop and then joins.
 */
#include "support/loop_node.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "rift_foundation/thrift_server.hpp"

namespace rift_node_test {

namespace runtime = rift_foundation::runtime;
using namespace rift_node::runhelpers;

// Each wrapper records the sender under the mutex before calling the original constructor, so the
// sender is known before the component runs.
rift_node::runhelpers::Constructors HeldLinks::wrap(Constructors base) {
  Constructors c = base;
  c.lsdb = [this, next = base.lsdb](LSDBStart s) {
    {
      std::lock_guard lock(mutex_);
      lsdb_.emplace(s.node.tx);
      changed_.notify_all();
    }
    return next(std::move(s));
  };
  c.ztp = [this, next = base.ztp](ZTPStart s) {
    {
      std::lock_guard lock(mutex_);
      ztp_.emplace(s.node.tx());
      changed_.notify_all();
    }
    return next(std::move(s));
  };
  c.peer = [this, next = base.peer](PeerStart s) {
    {
      std::lock_guard lock(mutex_);
      // insert_or_assign means a peer started again with the same id replaces its earlier sender.
      peers_.insert_or_assign(s.id.raw(), s.node.tx);
      changed_.notify_all();
    }
    return next(std::move(s));
  };
  return c;
}

// Returns false when the LSDB has not started yet or the send fails.
bool HeldLinks::from_lsdb(ipc::FromLSDBIPCMessage m) {
  std::lock_guard lock(mutex_);
  return lsdb_ && lsdb_->send(std::move(m)).ok();
}

bool HeldLinks::from_ztp(ipc::FromZTPIPCMessage m) {
  std::lock_guard lock(mutex_);
  return ztp_ && ztp_->send(std::move(m)).ok();
}

bool HeldLinks::from_peer(UniqueSystemID peer, ipc::FromPeerIPCMessage m) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(peer.raw());
  return found != peers_.end() && found->second.send(std::move(m)).ok();
}

bool HeldLinks::wait_peer(UniqueSystemID peer) {
  std::unique_lock lock(mutex_);
  // Returns true as soon as the peer is recorded, or false after 10 s.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return peers_.contains(peer.raw()); });
}

LoopNode::LoopNode(Options options, const Constructors& constructors) {
  auto commands = runtime::channel<ipc::FromTopologyIPCMessage>();
  auto answers = runtime::channel<ipc::FromNodeIPCMessage>();
  if (!commands.ok() || !answers.ok()) throw std::runtime_error("no channel");
  auto [command_tx, command_rx] = std::move(commands).value();
  auto [answer_tx, answer_rx] = std::move(answers).value();
  commands_.emplace(std::move(command_tx));
  answers_.emplace(std::move(answer_rx));
  // Creating the node here makes creation errors throw from the constructor. The context, instance
  // and pending tasks are read before the node is moved into the task.
  auto node = rift_node::Node::create(options.logger, std::move(command_rx), std::move(answer_tx), false,
                                      options.redis_url, false, false, options.state_port, options.config_port,
                                      options.capabilities);
  if (!node.ok()) throw std::runtime_error("node: " + node.error().to_string());
  context_ = node.value()->thrift_context;
  server_instance_ = node.value()->server_instance();
  pending_ = node.value()->pending_config_tasks;
  std::packaged_task<rift_node::Node::RunResult()> task(
      [n = std::move(node).value(), &constructors, refuse = std::move(options.refuse)]() mutable {
        auto context = rift_node::prepare_run_context(std::move(n), std::move(refuse));
        // A failure in prepare_run_context becomes the run result instead of throwing on the node
        // thread.
        if (!context.ok()) return rift_node::Node::RunResult(rift_foundation::err(std::move(context).error()));
        return rift_node::Node::run_in_scope(*context, constructors);
      });
  ended_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

LoopNode::~LoopNode() {
  // StopNode is sent only if the result has not been taken and the node is still running. The join
  // is unconditional, so a node that ignores the stop blocks the destructor.
  if (!result_ && ended_.valid() && ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (commands_) (void)commands_->send(ipc::Configure{ipc::Configure::StopNode{}});
  }
  thread_.join();
}

void LoopNode::start_node(std::string name, uint64_t systemid, std::optional<uint16_t> level) const {
  send(ipc::Configure{ipc::Configure::StartNode{std::move(name), level, systemid, std::nullopt}});
}

// Polls every 2 ms until the limit passes. It returns nullopt early once the answer channel is
// disconnected.
std::optional<ipc::FromNodeIPCMessage> LoopNode::next_answer(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto received = answers_->try_recv();
    if (received.ok()) return std::move(received).value();
    if (received.error() == rift_foundation::RecvFailure::Disconnected) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::optional<rift_node::Node::RunResult> LoopNode::wait_end(std::chrono::seconds limit) {
  // The result is cached because a future can be read only once, so repeated calls return the same
  // value.
  if (!result_) {
    if (ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    result_.emplace(ended_.get());
  }
  return *result_;
}

std::optional<std::string> LoopNode::end_text(std::chrono::seconds limit) {
  auto ended = wait_end(limit);
  if (!ended) return std::nullopt;
  // Success is shown as the text "Ok(())", and failure as the error's debug text.
  return ended->ok() ? std::string("Ok(())") : ended->error().debug();
}

}  // namespace rift_node_test
