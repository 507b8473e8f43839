// Bounded queue of service tasks: puts tasks on a TaskPool and refuses a new
// one while the queue already has `limit` tasks accepted and unfinished.
// Each queue counts only its own tasks, so tasks finished elsewhere never
// raise its allowance. A refused task is dropped at once (closing whatever
// it owns, such as a connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "rift_extended_structures/task_pool.hpp"

namespace rift_extended_structures {

// The owner's logger as the queue sees it: a level check and a line writer,
// so the queue formats nothing that would not be written.
struct DebugLog {
  std::function<bool()> enabled;
  std::function<void(const std::string&)> write;
};

// An I/O error of the queue: kind connection refused, "too many pending connections".
struct QueueError {
  std::errc kind;
  std::string message;
};

// The accepted task's handle, or the refusal.
template <class R>
class Submission {
 public:
  explicit Submission(std::future<R> handle) : v_(std::move(handle)) {}
  explicit Submission(QueueError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  std::future<R>& handle() { return std::get<0>(v_); }
  const QueueError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::future<R>, QueueError> v_;
};

class BoundedFuturesQueue {
 public:
  static constexpr std::size_t SERVICE_LIMIT = 25;

  BoundedFuturesQueue(DebugLog log, std::size_t limit, TaskPool& pool);

  template <class F>
  Submission<std::invoke_result_t<F>> submit(F task) {
    using R = std::invoke_result_t<F>;
    const std::size_t done = finished_->load();
    if (log_.enabled && log_.enabled()) log_.write(debug_line(done));
    if (submitted_ - finished_->load() >= limit_) {
      return Submission<R>(QueueError{std::errc::connection_refused, "too many pending connections"});
    }
    ++submitted_;
    return Submission<R>(pool_.spawn([task = std::move(task), finished = finished_]() mutable -> R {
      // Counted however the task ends, an exception included.
      struct Count {
        std::atomic<std::size_t>& n;
        ~Count() { n.fetch_add(1); }
      } count{*finished};
      return task();
    }));
  }

  std::size_t submitted() const { return submitted_; }
  std::size_t finished() const { return finished_->load(); }
  std::size_t limit() const { return limit_; }

 private:
  std::string debug_line(std::size_t finished) const;

  DebugLog log_;
  std::size_t limit_;
  TaskPool& pool_;
  std::size_t submitted_ = 0;
  // Shared with the tasks, which may outlive the queue.
  std::shared_ptr<std::atomic<std::size_t>> finished_;
};

}  // namespace rift_extended_structures
