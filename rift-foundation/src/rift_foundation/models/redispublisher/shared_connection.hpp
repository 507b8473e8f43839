// The node's Redis connection, shared by its component threads one command
// round at a time (each takes the lock for a whole write and publish). A
// thread that must not wait for another's round takes it only when free.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "rift_foundation/models/redispublisher/connection.hpp"

namespace rift_foundation::models::redispublisher {

class SharedConnection {
 public:
  explicit SharedConnection(RedisConnection connection) : connection_(std::move(connection)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(connection_);
  }
  // Runs f only when no other thread holds the connection; false when busy.
  template <class F>
  bool try_with(F&& f) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)(connection_);
    return true;
  }

 private:
  std::mutex mutex_;
  RedisConnection connection_;
};

using SharedRedisConnection = std::shared_ptr<SharedConnection>;

inline SharedRedisConnection share_connection(RedisConnection connection) {
  return std::make_shared<SharedConnection>(std::move(connection));
}

}  // namespace rift_foundation::models::redispublisher
