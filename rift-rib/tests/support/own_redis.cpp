/*
 * Runs a redis-server child on a loopback port picked once in the constructor, so every restart
 * keeps the same URL. start spawns it with persistence off and its standard streams on /dev/null,
 * then polls with PING until it answers. stop kills it with SIGKILL and reaps it, and the
 * destructor calls stop.
 */
#include "support/own_redis.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "support/redis_server.hpp"

extern char** environ;

namespace rift_test {

namespace rp = rift_foundation::models::redispublisher;

RestartableRedis::RestartableRedis(std::optional<std::string> password)
    : password_(std::move(password)), port_(free_loopback_port()) {}

RestartableRedis::~RestartableRedis() { stop(); }

std::string RestartableRedis::url() const {
  std::string auth = password_ ? ":" + *password_ + "@" : "";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
}

bool RestartableRedis::start() {
  // A running child counts as started, so no second server is spawned.
  if (pid_ > 0) return true;
  std::vector<std::string> args = {"redis-server", "--port",   std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save",       "",         "--appendonly",        "no",     "--loglevel",
                                   "warning"};
  if (password_) {
    args.push_back("--requirepass");
    args.push_back(*password_);
  }
  std::vector<char*> argv;
  // argv borrows the buffers of args, so args must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child exited before answering. waitpid has already reaped it, so only pid_ is reset.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With no answer within 10 seconds the child is killed so it does not linger.
  stop();
  return false;
}

bool RestartableRedis::answers() const {
  auto url = rp::RedisUrl::parse(this->url());
  if (!url.ok()) return false;
  auto conn = rp::RedisConnection::open(*url);
  // Each probe opens a fresh connection; a failure to parse the URL, connect or PING counts as not
  // answering.
  return conn.ok() && conn->command({"PING"}).ok();
}

void RestartableRedis::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retries a wait that a signal interrupted, so the killed child is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace rift_test
