/*
 * Assembles the RunContext a node runs with. It creates the poll, the tokens and the empty
 * flood-reduction slot. When the node has a Redis URL, it also opens the server and hands the
 * connection to a shared writer. Only a refused poll or a refused writer is an error; an
 * unreachable server leaves the connection empty and the node runs without Redis.
 */
#include "rift_node/run_context.hpp"

#include <utility>

#include "rift_node/runhelpers_redis.hpp"
#include "rift_node/thread_scope.hpp"

namespace rift_node {

namespace redispublisher = rift_foundation::models::redispublisher;

rift_foundation::Result<RunContext, rift_foundation::ComponentError<>> prepare_run_context(
    std::unique_ptr<Node> node, std::function<std::optional<rift_foundation::IoError>(Refusable)> refuse) {
  auto flood_reduction = std::make_shared<rift_foundation::SharedSlot<rift_foundation::FloodReductionSet>>();
  auto action_names = runhelpers::link_action_names();
  auto poll = rift_foundation::runtime::Poll::create();
  // Nothing that needs stopping exists yet when the poll fails, so returning here leaves no thread
  // behind.
  if (!poll.ok()) return rift_foundation::err(rift_foundation::ComponentError<>(std::move(poll).error()));
  auto tokens = make_node_tokens();
  redispublisher::SharedRedisConnection redis;
  if (node->redis_url) {
    if (auto connection = runhelpers::open_and_check_redis(node->logger, *node->redis_url)) {
      // The peers' and components' statistics keep coming once a restarted
      // server is back.
      connection->reopen_when_broken(node->logger, "node");
      // Without its writer thread the node does not start: the writes would
      // otherwise wait for Redis on the protocol threads.
      auto shared = [&]() -> rift_foundation::Result<redispublisher::SharedRedisConnection, int> {
        // refuse is empty in real runs, so the writer is refused only when a test asks for it; the
        // refusal's errno is what the startup error reports.
        if (auto refusal = refuse ? refuse(Refusable::StatisticsWriter) : std::nullopt)
          return rift_foundation::err(refusal->errnum);
        return redispublisher::share_connection(std::move(*connection));
      }();
      if (!shared.ok()) {
        return rift_foundation::err(rift_foundation::ComponentError<>(
            rift_foundation::component_error::StartupError{thread_refused("the statistics writer", shared.error())}));
      }
      redis = std::move(shared).value();
    }
  }
  // Reserved for the eight component threads; peer threads registered later may grow it further.
  runhelpers::ThreadList threads;
  threads.reserve(COMPONENT_THREADS);
  return RunContext{std::move(poll).value(), std::move(node),       std::move(tokens),
                    PeersGarbage{},          SubsystemChannels{},    std::move(threads),
                    std::move(redis),        std::move(flood_reduction), std::move(action_names),
                    std::move(refuse)};
}

}  // namespace rift_node
