// Holds a node's shared Redis connection from a thread of its own, as the
// node's other threads do while they write, until released.
#pragma once

#include <future>
#include <thread>
#include <utility>

#include "rift_foundation/models/redispublisher/shared_connection.hpp"

namespace rift_test {

class HeldConnection {
 public:
  // Returns once the connection is held.
  explicit HeldConnection(rift_foundation::models::redispublisher::SharedRedisConnection connection) {
    std::promise<void> held;
    auto is_held = held.get_future();
    thread_ = std::thread([connection = std::move(connection), held = std::move(held),
                           released = release_.get_future()]() mutable {
      connection->with([&](rift_foundation::models::redispublisher::RedisConnection&) {
        held.set_value();
        released.wait();
      });
    });
    is_held.wait();
  }
  ~HeldConnection() { release(); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

}  // namespace rift_test
