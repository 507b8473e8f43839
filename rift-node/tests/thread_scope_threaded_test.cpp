// The scoped threads of a node's components and peers: small stacks, the
// body's resources released when the thread ends, results handed to the
// join, and every thread joined when its scope ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "rift_foundation/runtime/channel.hpp"
#include "rift_node/thread_scope.hpp"

namespace {

using rift_node::ScopedThread;
using rift_node::ThreadResult;
using rift_node::ThreadScope;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Releases every waiting thread at once.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ThreadScope, ThreadsRunOnSmallStacksAndHandTheirResultToTheJoin) {
  ThreadScope scope;
  auto handle = scope.spawn([]() -> ThreadResult {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return "no attributes";
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return std::to_string(size);
  }).value();
  const auto& end = handle.join();
  EXPECT_FALSE(end.abnormal);
  ASSERT_TRUE(end.result.has_value());
  // The size asked for; a sanitizer's interceptor may add room of its own,
  // far below the 8 MiB a thread gets by default.
  const std::size_t size = std::stoul(*end.result);
  EXPECT_GE(size, rift_node::SCOPED_THREAD_STACK);
  EXPECT_LT(size, std::size_t{1} << 20);
  EXPECT_TRUE(handle.joined());
  // A second join gives the same end.
  EXPECT_EQ(handle.join().result, end.result);
}

TEST(ThreadScope, NormalEndAndAbnormalEnd) {
  ThreadScope scope;
  auto normal = scope.spawn([]() -> ThreadResult { return std::nullopt; }).value();
  auto thrown = scope.spawn([]() -> ThreadResult { throw std::runtime_error("broken invariant"); }).value();
  EXPECT_FALSE(normal.join().abnormal);
  EXPECT_FALSE(normal.join().result.has_value());
  EXPECT_TRUE(thrown.join().abnormal);
  EXPECT_FALSE(thrown.join().result.has_value());
}

TEST(ThreadScope, DescriptorsOfTheBodyAreClosedWhenTheThreadEnds) {
  const std::size_t before = open_descriptors();
  auto ends = rift_foundation::runtime::channel<int>();
  ASSERT_TRUE(ends.ok());
  auto [tx, rx] = std::move(ends).value();
  ThreadScope scope;
  auto handle = scope.spawn([rx = std::move(rx)]() mutable -> ThreadResult {
    auto got = rx.try_recv();
    return got.ok() ? std::to_string(*got) : "empty";
  }).value();
  handle.join();
  // The receiver went with the thread: the channel is closed for senders.
  EXPECT_FALSE(tx.send(1).ok());
  { auto gone = std::move(tx); }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ThreadScope, TheScopeJoinsAThousandWaitingThreads) {
  constexpr int count = 1000;
  std::atomic<int> finished{0};
  Gate gate;
  std::vector<ScopedThread> handles;
  {
    ThreadScope scope;
    for (int i = 0; i < count; ++i) {
      handles.push_back(scope.spawn([&]() -> ThreadResult {
        gate.wait();
        finished.fetch_add(1);
        return std::nullopt;
      }).value());
    }
    EXPECT_EQ(finished.load(), 0);
    gate.open();
  }
  EXPECT_EQ(finished.load(), count);
  for (auto& h : handles) EXPECT_TRUE(h.joined());
}

// A thread still running is not waited for; once it has ended, it is
// joined with its result, and the scope has nothing left to wait for.
TEST(ThreadScope, ATryJoinTakesOnlyAThreadThatHasEnded) {
  Gate gate;
  ThreadScope scope;
  auto handle = scope.spawn([&]() -> ThreadResult {
    gate.wait();
    return "done";
  }).value();
  EXPECT_EQ(handle.try_join(), nullptr);
  EXPECT_FALSE(handle.joined());
  gate.open();
  const rift_node::ThreadEnd* end = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (end == nullptr && std::chrono::steady_clock::now() < deadline) {
    end = handle.try_join();
    if (end == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->result, "done");
  EXPECT_TRUE(handle.joined());
  EXPECT_EQ(handle.join().result, "done");
}

}  // namespace
