// Ports handed out to one test process are never handed to another running
// beside it, although nothing binds them in between.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/free_port.hpp"

namespace {

TEST(FreePorts, ARunHeldByAnotherProcessIsNeverHandedOut) {
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(release[1]);
    const uint16_t base = rift_test::free_port_range(50);
    (void)!::write(report[1], &base, sizeof base);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  uint16_t held = 0;
  ASSERT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));

  // Every other run of the range, until none is left.
  int handed = 0;
  for (int i = 0; i < 2900 / 50; ++i) {
    uint16_t base = 0;
    try {
      base = rift_test::free_port_range(50);
    } catch (const std::runtime_error&) {
      break;
    }
    ++handed;
    EXPECT_TRUE(base + 50 <= held || held + 50 <= base) << base << " overlaps the other process's " << held;
  }
  EXPECT_GT(handed, 0);
  ::close(release[1]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
