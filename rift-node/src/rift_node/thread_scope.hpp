// The threads of a node's components and peers: each runs on a small stack
// (thousands of them share one process), owns what its body holds and
// releases it, descriptors included, before it ends, and is joined before
// the scope that started it ends. A thread ends with an optional error text.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

#include "rift_foundation/result.hpp"

namespace rift_node {

// Absent when the thread's component ended normally.
using ThreadResult = std::optional<std::string>;

inline constexpr std::size_t SCOPED_THREAD_STACK = 256 * 1024;

// What a refused thread start reports: "cannot start the thread of <what>:
// <error>; <the process's thread limit>".
std::string thread_refused(std::string_view what, int errnum);

// How a joined thread ended: its result, or abnormally (its body threw).
struct ThreadEnd {
  bool abnormal = false;
  ThreadResult result;
};

namespace detail {

struct ThreadState {
  pthread_t thread{};
  bool joined = false;
  ThreadEnd end;
};

// The body of a thread, type-erased; run() consumes it on the new thread.
class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  virtual ThreadResult run() = 0;
};

template <class F>
class ThreadBodyOf final : public ThreadBody {
 public:
  explicit ThreadBodyOf(F f) : f_(std::move(f)) {}
  ThreadResult run() override { return std::move(f_)(); }

 private:
  F f_;
};

// Starts the thread; the error number when it cannot be created (the body
// is then destroyed on the calling thread).
rift_foundation::Result<void, int> spawn(const std::shared_ptr<ThreadState>& state, std::unique_ptr<ThreadBody> body);
void join(ThreadState& state);
// Joins the thread only if it has ended; true once it is joined.
bool try_join(ThreadState& state);

}  // namespace detail

// The handle of one scoped thread.
class ScopedThread {
 public:
  // Waits for the thread's end, once; later calls return the same end.
  const ThreadEnd& join();
  // The end of a thread that has ended (joining it), without waiting;
  // none while it runs.
  const ThreadEnd* try_join();
  bool joined() const { return state_->joined; }

 private:
  friend class ThreadScope;
  explicit ScopedThread(std::shared_ptr<detail::ThreadState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ThreadState> state_;
};

// Starts threads and joins, when it ends, every one not joined yet. Used
// by one thread only.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() { join_all(); }

  // `body` is moved to the new thread and destroyed there when it returns.
  // A thread the system refuses (out of threads or memory) gives the error
  // number, and its body is destroyed here.
  template <class F>
    requires std::is_invocable_r_v<ThreadResult, F&&>
  rift_foundation::Result<ScopedThread, int> spawn(F body) {
    // Threads joined by their handles leave nothing behind here.
    std::erase_if(threads_, [](const auto& s) { return s->joined; });
    auto state = std::make_shared<detail::ThreadState>();
    if (auto r = detail::spawn(state, std::make_unique<detail::ThreadBodyOf<F>>(std::move(body))); !r.ok())
      return rift_foundation::err(r.error());
    threads_.push_back(state);
    return ScopedThread(std::move(state));
  }

  void join_all();

 private:
  std::vector<std::shared_ptr<detail::ThreadState>> threads_;
};

}  // namespace rift_node
