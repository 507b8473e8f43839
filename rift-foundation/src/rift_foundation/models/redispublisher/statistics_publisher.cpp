#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"

namespace rift_foundation::models::redispublisher::detail {

RedisResult<void> publish_key(RedisConnection& conn, std::string_view channel, std::string_view key) {
  auto reply = conn.command({"PUBLISH", channel, key});
  if (!reply.ok()) return err(std::move(reply).error());
  return {};
}

}  // namespace rift_foundation::models::redispublisher::detail
