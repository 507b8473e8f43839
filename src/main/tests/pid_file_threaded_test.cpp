// Starts in processes of their own claiming one process-ID file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/pid_file.hpp"
#include "support/start_harness.hpp"

extern char** environ;

namespace rift::main {
namespace {

using namespace std::chrono_literals;

// The pipe that lets children go: they wait until its write end is closed.
class StartingSignal {
 public:
  StartingSignal() { ok_ = ::pipe2(fds_, O_CLOEXEC) == 0; }
  ~StartingSignal() {
    give();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  bool ok() const { return ok_; }
  int read_end() const { return fds_[0]; }
  void give() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

// A rift_pid_file_child process; killed and reaped at the end.
class Start {
 public:
  Start(const test_support::TempDir& dir, const StartingSignal& signal) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, signal.read_end(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string directory = dir.path().string();
    const char* argv[] = {RIFT_PID_FILE_CHILD, directory.c_str(), "same work", nullptr};
    if (::posix_spawn(&pid_, RIFT_PID_FILE_CHILD, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Start() {
    stop();
    if (out_ >= 0) ::close(out_);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The child's one line, without its end; empty when none came in time.
  std::string outcome(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line_.append(buf, static_cast<std::size_t>(n));
    }
    return line_.substr(0, line_.find('\n'));
  }

  // Kills the child and waits for it: whatever it held is released.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

constexpr std::string_view LOCKED = "locked";

// Two processes start the same work at the same instant: exactly one runs,
// and the file records it.
TEST(PidFileThreaded, OfTwoSimultaneousStartsExactlyOneRuns) {
  test_support::TempDir dir;
  const auto path = dir.path() / pid_file_name(std::string("same work"), false, 0);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(path);
    StartingSignal signal;
    ASSERT_TRUE(signal.ok());
    Start a(dir, signal), b(dir, signal);
    ASSERT_TRUE(a.running() && b.running());
    signal.give();
    const std::string first = a.outcome(), second = b.outcome();
    ASSERT_FALSE(first.empty() || second.empty()) << first << " / " << second;
    ASSERT_NE(first == LOCKED, second == LOCKED) << first << " / " << second;
    std::ifstream in(path);
    std::string recorded;
    std::getline(in, recorded);
    EXPECT_EQ(recorded, std::to_string((first == LOCKED ? a : b).pid()));
  }
}

// Most often a second start is refused on the live process the file names.
// Where the number names no live process to the reader (a number left by an
// ended run, a holder in another PID namespace) or was not yet written, the
// holder's lock, held for its whole life, is what refuses it; once the holder
// has ended, the next start runs.
TEST(PidFileThreaded, TheHoldersLockRefusesAStartUntilTheHolderEnds) {
  test_support::TempDir dir;
  const auto path = dir.path() / pid_file_name(std::string("same work"), false, 0);
  StartingSignal signal;
  ASSERT_TRUE(signal.ok());
  Start holder(dir, signal);
  pid_t gone = 0;
  {
    StartingSignal own;
    ASSERT_TRUE(own.ok());
    Start ended(dir, own);
    ASSERT_TRUE(ended.running());
    gone = ended.pid();
    ended.stop();
  }
  signal.give();
  ASSERT_EQ(holder.outcome(), LOCKED);
  std::ofstream(path) << gone << "\n";

  StartingSignal later;
  ASSERT_TRUE(later.ok());
  Start second(dir, later);
  later.give();
  EXPECT_EQ(second.outcome(), "refused cannot lock process ID file on '" + path.string() +
                                  "': Resource temporarily unavailable");

  holder.stop();
  StartingSignal last;
  ASSERT_TRUE(last.ok());
  Start third(dir, last);
  last.give();
  EXPECT_EQ(third.outcome(), LOCKED);
}

}  // namespace
}  // namespace rift::main
