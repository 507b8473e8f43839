#include "rift_node/run_context.hpp"

#include <utility>

#include "rift_node/runhelpers_redis.hpp"

namespace rift_node {

rift_foundation::Result<RunContext, rift_foundation::ComponentError<>> prepare_run_context(
    std::unique_ptr<Node> node) {
  auto flood_reduction = std::make_shared<rift_foundation::SharedSlot<rift_foundation::FloodReductionSet>>();
  auto action_names = runhelpers::link_action_names();
  auto poll = rift_foundation::runtime::Poll::create();
  if (!poll.ok()) return rift_foundation::err(rift_foundation::ComponentError<>(std::move(poll).error()));
  auto tokens = make_node_tokens();
  rift_foundation::models::redispublisher::SharedRedisConnection redis;
  if (node->redis_url) {
    if (auto connection = runhelpers::open_and_check_redis(node->logger, *node->redis_url)) {
      // The peers' and components' statistics keep coming once a restarted
      // server is back.
      connection->reopen_when_broken(node->logger, "node");
      redis = rift_foundation::models::redispublisher::share_connection(std::move(*connection));
    }
  }
  runhelpers::ThreadList threads;
  threads.reserve(COMPONENT_THREADS);
  return RunContext{std::move(poll).value(), std::move(node),       std::move(tokens),
                    PeersGarbage{},          SubsystemChannels{},    std::move(threads),
                    std::move(redis),        std::move(flood_reduction), std::move(action_names),
                    {}};
}

}  // namespace rift_node
