/*
 * Workers loop taking jobs from one deque under a mutex. They sleep on a condition variable until
 * a push or the destructor wakes them.
 */
#include "rift_extended_structures/task_pool.hpp"

#include <unistd.h>

namespace rift_extended_structures {

TaskPool::TaskPool(std::size_t workers) {
  // With zero workers no job would ever run, so at least one is started.
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t TaskPool::online_processors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

TaskPool& TaskPool::global() {
  // Never destroyed: its workers serve until the process ends.
  static TaskPool* pool = new TaskPool(online_processors());
  return *pool;
}

void TaskPool::push(std::unique_ptr<JobBase> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::unique_ptr<JobBase> job;
    {
      std::unique_lock lock(mutex_);
      // After stopping_ is set, workers keep draining queued jobs and return only once the deque
      // is empty.
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock, so other workers can take jobs meanwhile.
    job->run();
  }
}

}  // namespace rift_extended_structures
