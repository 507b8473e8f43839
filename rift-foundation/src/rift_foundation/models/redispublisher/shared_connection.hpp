// The node's Redis connection, shared by its component threads one command
// round at a time (each takes the lock for a whole write and publish).
#pragma once

#include <memory>
#include <utility>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_foundation::models::redispublisher {

using SharedRedisConnection = std::shared_ptr<ties::Locked<RedisConnection>>;

inline SharedRedisConnection share_connection(RedisConnection connection) {
  return std::make_shared<ties::Locked<RedisConnection>>(std::move(connection));
}

}  // namespace rift_foundation::models::redispublisher
