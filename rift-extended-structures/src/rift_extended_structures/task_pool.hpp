// Asynchronous task pool: a fixed set of worker threads taking tasks in
// submission order. The process-wide pool (global()) has one worker per
// online processor, is made on first use and is never shut down; pools made
// directly finish their queued tasks and join their workers when destroyed.
// A task's handle is a std::future; dropping it leaves the task running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rift_extended_structures {

class TaskPool {
 public:
  explicit TaskPool(std::size_t workers);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // The process's pool, one worker per online processor (at least one).
  static TaskPool& global();
  static std::size_t online_processors();

  std::size_t workers() const { return threads_.size(); }

  template <class F>
  std::future<std::invoke_result_t<F>> spawn(F task) {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> packaged(std::move(task));
    auto handle = packaged.get_future();
    push(std::make_unique<Job<std::packaged_task<R()>>>(std::move(packaged)));
    return handle;
  }

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void run() = 0;
  };
  template <class P>
  struct Job final : JobBase {
    explicit Job(P p) : packaged(std::move(p)) {}
    void run() override { packaged(); }
    P packaged;
  };

  void push(std::unique_ptr<JobBase> job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<JobBase>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace rift_extended_structures
