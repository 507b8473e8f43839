#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <thread>

#include "main/pid_file.hpp"
#include "support/start_harness.hpp"

namespace rift::main {
namespace {

using rift_foundation::runtime::Logger;

// Two starts of one work at the same instant: exactly one of them runs.
TEST(PidFileThreaded, OfTwoSimultaneousStartsExactlyOneRuns) {
  for (int round = 0; round < 50; ++round) {
    test_support::TempDir dir;
    std::barrier start(2);
    std::optional<rift_foundation::Result<PidFileLock, Exit>> results[2];
    auto attempt = [&](int i) {
      start.arrive_and_wait();
      results[i].emplace(lock_pid_file(Logger::discard(), dir.path(), std::string("same work"), true, 1));
    };
    std::thread a(attempt, 0), b(attempt, 1);
    a.join();
    b.join();
    EXPECT_NE(results[0]->ok(), results[1]->ok()) << "round " << round;
  }
}

}  // namespace
}  // namespace rift::main
