/*
 * Checks the bounded queue's admission rule on real worker threads. Tasks blocked on promise gates
 * stay outstanding, so a queue accepts up to its limit, refuses further tasks with
 * connection_refused, and admits again once a task finishes. The fixture shares a two-worker pool,
 * a log that collects every line, and 64 gates that TearDown opens so no worker stays blocked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "rift_extended_structures/bounded_futures_queue.hpp"
#include "rift_extended_structures/task_pool.hpp"

using namespace rift_extended_structures;

namespace {

// Tasks that run until the test lets each of them go.
struct Gates {
  std::vector<std::promise<void>> open;
  std::vector<std::shared_future<void>> wait;
  // Each future is shared so every task captures its own copy of wait[i], which open[i] releases.
  explicit Gates(std::size_t n) : open(n) {
    for (auto& p : open) wait.push_back(p.get_future().share());
  }
};

struct QueueFixture : ::testing::Test {
  TaskPool pool{2};
  std::vector<std::string> lines;
  // With the first callback answering true, each line reaches the second one, so the first test
  // can count and read the lines.
  DebugLog log{[] { return true; }, [this](const std::string& l) { lines.push_back(l); }};
  Gates gates{64};
  std::vector<std::future<int>> handles;

  // Submits task i (which waits on gate i); true when accepted.
  bool submit(BoundedFuturesQueue& q, int i) {
    auto s = q.submit([w = gates.wait[i], i] {
      w.wait();
      return i;
    });
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind, std::errc::connection_refused);
      EXPECT_EQ(s.error().message, "too many pending connections");
      return false;
    }
    // handles follows the order of accepted submissions, not i: in the second test, handles[0..2]
    // are queue a's tasks.
    handles.push_back(std::move(s.handle()));
    return true;
  }
  void TearDown() override {
    for (auto& g : gates.open) {
      try {
        // A gate that a test already opened throws future_error here; catching it lets the
        // remaining gates still be opened.
        g.set_value();
      } catch (const std::future_error&) {
      }
    }
  }
};

TEST_F(QueueFixture, TwentyFiveAcceptedTheTwentySixthRefusedThenAdmittedAfterOneFinishes) {
  BoundedFuturesQueue q(log, BoundedFuturesQueue::SERVICE_LIMIT, pool);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(submit(q, i)) << i;
  EXPECT_FALSE(submit(q, 25));
  EXPECT_FALSE(submit(q, 26));
  EXPECT_EQ(q.submitted(), 25u);  // refusals change nothing
  gates.open[0].set_value();  // one of the two tasks the workers are running
  EXPECT_EQ(handles[0].get(), 0);
  while (q.finished() < 1) std::this_thread::yield();
  // One finished task leaves 24 outstanding, so 27 fits, and 28 would make 26 outstanding and is
  // refused.
  EXPECT_TRUE(submit(q, 27));
  EXPECT_FALSE(submit(q, 28));
  EXPECT_EQ(lines.front(), "BoundedFuturesQueue finished 0 tasks vs. submitted 0");
  EXPECT_EQ(lines[25], "BoundedFuturesQueue finished 0 tasks vs. submitted 25");  // written for a refusal too
  // There is one line per submit call, 29 in all, each showing the counts from before that call:
  // the refusal of task 25 shows 25 submitted.
  EXPECT_EQ(lines.size(), 29u);
}

// Tasks finished by one queue leave another queue's allowance as it was.
TEST_F(QueueFixture, EachQueueIsBoundedByItsOwnOutstandingTasks) {
  BoundedFuturesQueue a(log, 3, pool);
  BoundedFuturesQueue b(log, 3, pool);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(a, i));
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(submit(b, i));
  EXPECT_FALSE(submit(b, 6));
  for (int i = 0; i < 3; ++i) gates.open[i].set_value();
  for (int i = 0; i < 3; ++i) handles[i].wait();
  while (a.finished() < 3) std::this_thread::yield();
  // The three finished tasks of a leave b at its own limit of three.
  EXPECT_FALSE(submit(b, 7));
  EXPECT_TRUE(submit(a, 8));
}

TEST_F(QueueFixture, ReleasedHandlesAndFailingTasksStillCount) {
  // The predicate answers false, so the sink, which fails the test, is never reached.
  BoundedFuturesQueue q(DebugLog{[] { return false; }, [](const std::string&) { FAIL() << "formatted"; }}, 2, pool);
  std::atomic<bool> ran{false};
  {
    auto s = q.submit([&ran] { ran = true; });
    ASSERT_TRUE(s.ok());
  }  // the handle is dropped at once
  auto failing = q.submit([]() -> int { throw std::runtime_error("connection reset"); });
  ASSERT_TRUE(failing.ok());
  EXPECT_THROW(failing.handle().get(), std::runtime_error);
  while (q.finished() < 2) std::this_thread::yield();
  // finished() reaching 2 needs both the task whose handle was dropped and the throwing task.
  EXPECT_TRUE(ran);
}

TEST_F(QueueFixture, ARefusedTaskIsDroppedAtOnce) {
  BoundedFuturesQueue q(log, 0, pool);
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  auto s = q.submit([o = std::move(owned)] { return *o; });
  EXPECT_FALSE(s.ok());
  // The watch has expired, so the closure holding the only other reference was destroyed before
  // submit returned.
  EXPECT_TRUE(watch.expired());
}

TEST(TaskPool, TheProcessPoolIsMadeOnceWithOneWorkerPerOnlineProcessor) {
  auto& pool = TaskPool::global();
  EXPECT_EQ(&pool, &TaskPool::global());
  EXPECT_EQ(pool.workers(), TaskPool::online_processors());
  EXPECT_GE(pool.workers(), 1u);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) results.push_back(pool.spawn([i] { return i * i; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i].get(), i * i);
}

TEST(TaskPool, APoolFinishesItsQueuedTasksBeforeItGoes) {
  std::atomic<int> done{0};
  {
    TaskPool pool(1);
    for (int i = 0; i < 20; ++i) (void)pool.spawn([&done] { ++done; });
  }
  // The pool's destructor at the close of the block waited for all 20 tasks on its single worker.
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
