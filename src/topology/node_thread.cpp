/*
 * Implements the node thread handle's move assignment and join, and spawn_node_thread, the real
 * body handed to NodeThread::start. The body creates the node from the moved-in parameters and
 * runs it. A creation or run failure becomes text carrying a resource-limit note for its error
 * number; a normal end yields none.
 */
#include "topology/node_thread.hpp"

#include <utility>

#include <fmt/format.h>

#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_node/node.hpp"
#include "rift_node/real_constructors.hpp"
#include "rift_node/running_out.hpp"

namespace rift::topology {

NodeThread& NodeThread::operator=(NodeThread&& other) noexcept {
  if (this != &other) {
    // The thread this handle owns is joined before its scope is replaced, so assigning over a
    // running handle waits for that thread.
    if (scope_) scope_->join_all();
    scope_ = std::move(other.scope_);
    thread_ = std::move(other.thread_);
    refused_ = std::move(other.refused_);
    refused_joined_ = other.refused_joined_;
  }
  return *this;
}

NodeThreadResult NodeThread::join() {
  RIFT_ASSERT(joinable());
  if (!thread_) {
    // A refused handle has no thread; marking it joined makes joinable false, so a second join
    // trips the assertion.
    refused_joined_ = true;
    return refused_;
  }
  const rift_node::ThreadEnd& end = thread_->join();
  if (end.abnormal) return std::string("node thread ended abnormally");
  return end.result;
}

NodeThread spawn_node_thread(NodeThreadParams params) {
  // Read before params is moved into the lambda capture, which would leave the name unavailable
  // here.
  const std::string what = "node " + params.name;
  return NodeThread::start([p = std::move(params)]() mutable -> NodeThreadResult {
    auto node = rift_node::Node::create(std::move(p.logger), std::move(p.from_topology), std::move(p.to_topology),
                                        p.flat_flooding, std::move(p.redis_url), p.end_of_run_dump,
                                        p.suppress_interface_routes, p.state_port, p.config_port,
                                        rift_foundation::models::encoding::NodeCapabilities{p.flood_reduction,
                                                                                            p.leaf_indication});
    if (!node.ok()) {
      rift_node::note_descriptors_out(p.name, "", node.error().errnum);
      return rift_foundation::with_limit_note(
          fmt::format("node {} creation failed with {}", p.name, node.error().to_string()), node.error().errnum);
    }
    const auto failure = rift_node::Node::failure_of(rift_node::Node::run(std::move(node).value()));
    if (!failure) return std::nullopt;
    return rift_foundation::with_limit_note(fmt::format("node {} exited with {}", p.name, failure->debug()),
                                            rift_foundation::error_number(*failure));
  }, what);
}

}  // namespace rift::topology
