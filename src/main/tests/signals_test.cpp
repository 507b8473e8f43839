/*
 * Checks that after ignore_sigpipe a write to a pipe whose read end is closed returns -1 with
 * EPIPE instead of raising SIGPIPE.
 */
#include "main/signals.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace rift::main {
namespace {

TEST(Signals, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace rift::main
