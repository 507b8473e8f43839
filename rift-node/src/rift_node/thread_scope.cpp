/*
 * Starts each scoped thread with pthreads on a SCOPED_THREAD_STACK stack and records how it ended
 * in the shared ThreadState. spawn hands the body to the new thread inside a heap Start record
 * that the trampoline takes over. join and try_join mark a state joined, so each thread is joined
 * at most once.
 */
#include "rift_node/thread_scope.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_node {

std::string thread_refused(std::string_view what, int errnum) {
  return "cannot start the thread of " + std::string(what) + ": " +
         rift_foundation::IoError::from_errno(errnum).to_string() + "; " + rift_foundation::thread_limit_note();
}

namespace detail {

namespace {

struct Start {
  std::shared_ptr<ThreadState> state;
  std::unique_ptr<ThreadBody> body;
};

void* trampoline(void* arg) {
  // Takes ownership of the record that spawn released, so the record is freed when the thread
  // function returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  ThreadEnd end;
  try {
    end.result = start->body->run();
  } catch (...) {
    // An exception from the body is not rethrown: it marks the end abnormal and leaves the result
    // empty.
    end.abnormal = true;
  }
  // Whatever the body owned goes before the thread does.
  start->body.reset();
  // The joining thread reads this after pthread_join, which orders it.
  start->state->end = std::move(end);
  return nullptr;
}

}  // namespace

rift_foundation::Result<void, int> spawn(const std::shared_ptr<ThreadState>& state, std::unique_ptr<ThreadBody> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return rift_foundation::err(e);
  (void)pthread_attr_setstacksize(&attr, SCOPED_THREAD_STACK);
  auto start = std::make_unique<Start>(Start{state, std::move(body)});
  const int e = pthread_create(&state->thread, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (e != 0) return rift_foundation::err(e);
  // The trampoline owns the record only once pthread_create has succeeded. On failure the
  // unique_ptr destroys the record, and the body with it, on the calling thread.
  start.release();
  return {};
}

void join(ThreadState& state) {
  if (state.joined) return;
  if (int e = pthread_join(state.thread, nullptr); e != 0) {
    rift_foundation::runtime::fatal(std::string("cannot join thread: ") + std::strerror(e));
  }
  state.joined = true;
}

bool try_join(ThreadState& state) {
  if (state.joined) return true;
  const int e = pthread_tryjoin_np(state.thread, nullptr);
  // EBUSY means the thread is still running and leaves the state unjoined; any other error is
  // fatal.
  if (e == EBUSY) return false;
  if (e != 0) rift_foundation::runtime::fatal(std::string("cannot join thread: ") + std::strerror(e));
  state.joined = true;
  return true;
}

}  // namespace detail

const ThreadEnd& ScopedThread::join() {
  detail::join(*state_);
  return state_->end;
}

const ThreadEnd* ScopedThread::try_join() { return detail::try_join(*state_) ? &state_->end : nullptr; }

void ThreadScope::join_all() {
  for (auto& state : threads_) detail::join(*state);
  threads_.clear();
}

}  // namespace rift_node
