/*
 * Runs a node: prepares its run context, then gives it and a fresh thread scope to an event loop
 * that starts, runs and shuts down the node.
 */
#include <utility>

#include "rift_node/node_loop.hpp"
#include "rift_node/real_constructors.hpp"

namespace rift_node {

Node::RunResult Node::run(std::unique_ptr<Node> node, const runhelpers::Constructors& constructors) {
  auto context = prepare_run_context(std::move(node));
  // A failed preparation returns its error before any thread scope or loop exists.
  if (!context.ok()) return rift_foundation::err(std::move(context).error());
  return run_in_scope(*context, constructors);
}

Node::RunResult Node::run_in_scope(RunContext& context, const runhelpers::Constructors& constructors) {
  // The scope outlives the loop, which only borrows it.
  ThreadScope scope;
  return event_loop(context, scope, constructors);
}

Node::RunResult Node::event_loop(RunContext& context, ThreadScope& scope,
                                 const runhelpers::Constructors& constructors) {
  EventLoop loop(context, scope, constructors);
  return loop.run();
}

}  // namespace rift_node
