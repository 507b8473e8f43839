#include "main/pid_file.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/sleeping_child.hpp"
#include "support/start_harness.hpp"

extern char** environ;

namespace rift::main {
namespace {

using ::testing::HasSubstr;
using rift_foundation::runtime::Logger;
using test_support::CapturedLog;
using test_support::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

using rift_test::SleepingChild;

// The process ID of a child that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = -1;
  const char* argv[] = {"true", nullptr};
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The hash of the length-prefixed key as python3 computes it with
// PYTHONHASHSEED=0 (SipHash-1-3, two zero keys):
//   hash(len(k).to_bytes(8, "little") + k), k the key's UTF-8 bytes.
TEST(PidFile, KeyHashMatchesAnIndependentSipHash13) {
  const std::vector<std::pair<std::string, int64_t>> table{
      {"", -4800647303603446203},
      {"a", -4703545009593689932},
      {"topo.yaml", -5703556071182927754},
      {"/tmp/rift.sockets.5000.5001", -8912980146618656045},
      {"/work/some/dir/fabric_topology.yaml", -1685006613214012705},
      {"exactly8", 1765295878748546320},
      {"\xc3\xa9t\xc3\xa9 \xe2\x86\x92 node", 8085670576376206392},
  };
  for (const auto& [key, expected] : table) EXPECT_EQ(static_cast<int64_t>(key_hash(key)), expected) << key;
}

TEST(PidFile, NameTable) {
  TempDir dir;
  const auto yaml = dir.path() / "topo.yaml";
  std::ofstream(yaml) << "shards: []\n";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string relative = pid_file_name(std::string("topo.yaml"), true, 0);
  std::filesystem::current_path(cwd);
  const std::string absolute = pid_file_name(yaml.string(), true, 0);
  const std::string canonical = std::filesystem::canonical(yaml).string();

  EXPECT_EQ(absolute, fmt::format("pidfile.rift.{:x}.0", key_hash(canonical)));
  EXPECT_EQ(relative, absolute);
  EXPECT_NE(pid_file_name(yaml.string(), true, 1), absolute);
  EXPECT_EQ(pid_file_name(yaml.string(), true, 1), fmt::format("pidfile.rift.{:x}.1", key_hash(canonical)));
  EXPECT_EQ(pid_file_name(std::string("no/such/topo.yaml"), true, 7), "pidfile.rift.78270a8dd9597c2e.7");
  EXPECT_EQ(pid_file_name(std::string("no/such/topo.yaml"), true, 7),
            fmt::format("pidfile.rift.{:x}.7", key_hash("no/such/topo.yaml")));
  EXPECT_EQ(standalone_key(5000, 5001), "/tmp/rift.sockets.5000.5001");
  EXPECT_EQ(pid_file_name(standalone_key(5000, 5001), false, 0), "pidfile.rift.844ebbc796af9ad3");
  EXPECT_NE(pid_file_name(standalone_key(5000, 5002), false, 0), pid_file_name(standalone_key(5000, 5001), false, 0));
  EXPECT_EQ(pid_file_name(std::nullopt, false, 0), "pidfile.rift");
  EXPECT_EQ(pid_file_name(std::string("bad\xff"), true, 2), "pidfile.rift.2");
}

// What a leftover file holds, and whether the start goes on.
TEST(PidFile, LeftoverFileTable) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  const pid_t ended = ended_pid();
  ASSERT_GT(ended, 0);
  const std::string live = std::to_string(child.pid());
  struct Case {
    std::optional<std::string> content;
    bool runs;
  };
  const std::vector<Case> cases{
      {std::nullopt, true},
      {"", true},
      {std::to_string(ended) + "\n", true},
      {"0\n", true},
      {"-1\n", true},
      {"abc\n", true},
      {"99999999999999\n", true},
      {"4294967297\n", true},
      {live + "\n", false},
      {live, false},
      {"+" + live + "\nmore\n", false},
      {live + "x\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    TempDir dir;
    const auto path = dir.path() / pid_file_name(std::string("k"), true, 3);
    if (c.content) std::ofstream(path) << *c.content;
    CapturedLog captured;
    const Logger log(std::make_shared<rift_foundation::runtime::Drain>(
        rift_foundation::runtime::Drain::Options{.level = rift_foundation::runtime::Level::Error,
                                                 .layout = rift_foundation::runtime::Layout::Full,
                                                 .sink = captured.sink(),
                                                 .clock = {}}));
    auto lock = lock_pid_file(log, dir.path(), std::string("k"), true, 3);
    log.drain()->flush();
    EXPECT_EQ(lock.ok(), c.runs);
    if (c.runs) {
      EXPECT_EQ(lock->path(), path);
      EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
      if (!c.content) {
        const auto umask = static_cast<std::filesystem::perms>(::umask(0));
        ::umask(static_cast<mode_t>(umask));
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644) & ~umask);
      }
    } else {
      EXPECT_EQ(lock.error().status, EXIT_RUN_FAILED);
      EXPECT_THAT(captured.text(), HasSubstr("CRIT another RIFT process running " + live + ", stopping ...\n"));
      EXPECT_EQ(read_file(path), *c.content) << "the file of a live process stays as it is";
    }
  }
}

TEST(PidFile, RefusedFilesTable) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& path, const std::filesystem::path& dir)> make;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"symbolic link",
       [](const auto& path, const auto& dir) {
         std::ofstream(dir / "target") << "keep\n";
         std::filesystem::create_symlink(dir / "target", path);
       },
       "is a symbolic link"},
      {"dangling symbolic link",
       [](const auto& path, const auto& dir) { std::filesystem::create_symlink(dir / "nothing", path); },
       "is a symbolic link"},
      {"fifo", [](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "not a regular file"},
      {"directory", [](const auto& path, const auto&) { std::filesystem::create_directory(path); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / pid_file_name(std::string("k"), false, 0);
    c.make(path, dir.path());
    auto lock = lock_pid_file(Logger::discard(), dir.path(), std::string("k"), false, 0);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().status, EXIT_RUN_FAILED);
    EXPECT_EQ(lock.error().err, "cannot lock process ID file on '" + path.string() + "': " + c.reason + "\n");
    if (std::filesystem::exists(dir.path() / "target")) {
      EXPECT_EQ(read_file(dir.path() / "target"), "keep\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing"));
  }
}

// Only root can give a file to another user, so an unprivileged run skips
// this case; CI runs the tests as root and so runs it.
TEST(PidFile, FileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user (CI runs as root)";
  TempDir dir;
  const auto path = dir.path() / pid_file_name(std::string("k"), false, 0);
  std::ofstream(path) << "abc\n";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto lock = lock_pid_file(Logger::discard(), dir.path(), std::string("k"), false, 0);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().err, "cannot lock process ID file on '" + path.string() + "': owned by another user\n");
  EXPECT_EQ(read_file(path), "abc\n");
}

TEST(PidFile, MissingDirectory) {
  TempDir dir;
  auto lock = lock_pid_file(Logger::discard(), dir.path() / "absent", std::string("k"), false, 0);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().status, EXIT_RUN_FAILED);
  EXPECT_EQ(lock.error().err, "assertion failed: p.exists()\n");
}

// The lock stays taken while its holder lives, even when the file's number
// is of no live process.
TEST(PidFile, LockIsHeldUntilReleased) {
  TempDir dir;
  const auto path = dir.path() / pid_file_name(std::string("k"), false, 0);
  {
    auto first = lock_pid_file(Logger::discard(), dir.path(), std::string("k"), false, 0);
    ASSERT_TRUE(first.ok());
    std::ofstream(path) << "abc\n";
    auto second = lock_pid_file(Logger::discard(), dir.path(), std::string("k"), false, 0);
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().err, HasSubstr("cannot lock process ID file on '" + path.string() + "': "));
  }
  std::ofstream(path) << "abc\n";
  EXPECT_TRUE(lock_pid_file(Logger::discard(), dir.path(), std::string("k"), false, 0).ok());
}

}  // namespace
}  // namespace rift::main
