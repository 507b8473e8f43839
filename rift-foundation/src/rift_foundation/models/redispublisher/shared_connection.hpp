// The node's Redis connection, shared by its component and peer threads.
// They never make a round trip themselves: each hands its writes to the
// connection's writer thread (post), which runs them one at a time in the
// order handed over. A write still waiting is replaced by a newer one under
// the same key, so a slow or absent server costs the mirror a lag, never a
// protocol thread its time, and the queue holds at most one write per key.
// The writer keeps each key's last write: a server met again after the
// connection was opened anew may have lost everything, and a record that
// changes seldom would otherwise stay missing until it changes.
#pragma once

#include <chrono>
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
#include "rift_foundation/result.hpp"

namespace rift_foundation::models::redispublisher {

class SharedConnection;
using SharedRedisConnection = std::shared_ptr<SharedConnection>;

// Shares the connection and starts its writer thread; the system's error
// number when it refuses the thread (the writes must never fall back on the
// threads that post them).
Result<SharedRedisConnection, int> share_connection(RedisConnection connection);

class SharedConnection {
 public:
  using Write = std::function<void(RedisConnection&)>;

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
  // write's place in the order. The write stays the key's last: each time
  // the connection is opened again, the last write of every key not waiting
  // then is queued again, unchanged.
  void post(std::string key, Write write);
  // Returns once every write queued before the call has run.
  void flush();
  // Writes handed over by post so far, replaced ones included.
  uint64_t handed_over() const;

  // While the connection is broken and nothing is posted, how often the
  // writer looks whether it can be opened again (the connection's own
  // back-off decides when it really tries).
  static constexpr std::chrono::milliseconds BROKEN_CHECK{100};

 private:
  using Shared = std::shared_ptr<const Write>;

  friend Result<SharedRedisConnection, int> share_connection(RedisConnection connection);
  explicit SharedConnection(RedisConnection connection);
  void run();
  // Under queue_mutex_.
  void enqueue(std::string key, Shared write);
  // Under queue_mutex_: after a re-opening, every key's last write again.
  void queue_again_if_reopened(uint64_t generation);

  std::mutex connection_mutex_;
  RedisConnection connection_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Shared> waiting_;
  std::unordered_map<std::string, Shared> last_;
  uint64_t generation_;         // of the connection, when last looked at
  bool broken_ = false;         // as the last write or check left it
  uint64_t handed_over_ = 0;
  uint64_t queued_ = 0;         // handed over or queued again, replaced ones included
  uint64_t finished_ = 0;       // of those, run or replaced
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace rift_foundation::models::redispublisher
