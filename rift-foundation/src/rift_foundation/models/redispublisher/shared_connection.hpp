// The node's Redis connection, shared by its component and peer threads.
// They never make a round trip themselves: each hands its writes to the
// connection's writer thread (post), which runs them one at a time in the
// order handed over. A write still waiting is replaced by a newer one under
// the same key, so a slow or absent server costs the mirror a lag, never a
// protocol thread its time, and the queue holds at most one write per key.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "rift_foundation/models/redispublisher/connection.hpp"

namespace rift_foundation::models::redispublisher {

class SharedConnection {
 public:
  using Write = std::function<void(RedisConnection&)>;

  explicit SharedConnection(RedisConnection connection);
  // Runs the writes still waiting (none once the connection is broken), then
  // ends the writer thread.
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // Runs f on the calling thread, waiting for the connection.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(connection_mutex_);
    return std::forward<F>(f)(connection_);
  }

  // Hands `write` to the writer thread and returns at once. A write still
  // waiting under the same key is dropped for this one, which keeps that
  // write's place in the order. Without a writer thread (it could not be
  // started) the write runs here.
  void post(std::string key, Write write);
  // Returns once every write handed over before the call has run.
  void flush();

 private:
  void run();

  std::mutex connection_mutex_;
  RedisConnection connection_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Write> waiting_;
  uint64_t posted_ = 0;    // writes handed over, replaced ones included
  uint64_t finished_ = 0;  // of those, run or replaced
  bool stopping_ = false;
  std::thread writer_;
};

using SharedRedisConnection = std::shared_ptr<SharedConnection>;

inline SharedRedisConnection share_connection(RedisConnection connection) {
  return std::make_shared<SharedConnection>(std::move(connection));
}

}  // namespace rift_foundation::models::redispublisher
