// The redis-server the Redis benchmarks write into, started for the run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"

// Declared so posix_spawnp hands redis-server the benchmark's own environment.
extern char** environ;

namespace rift_bench {

// One redis-server for the whole run, on a free loopback port, persistence
// off; killed and reaped when the program ends.
class LocalRedis {
 public:
  LocalRedis() {
    // Binding to port 0 on loopback lets the kernel pick a free port, getsockname reads it back,
    // and the socket is closed so redis-server can bind it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::close(fd);

    std::string port = std::to_string(port_);
    // An empty --save and appendonly no keep redis-server from writing snapshots or an append-only
    // file.
    std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--loglevel", "warning"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to /dev/null; stderr is inherited, so warnings still show.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 1, 0);
    // On spawn failure pid_ stays -1, so connect() returns nothing and the destructor kills
    // nothing.
    if (posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LocalRedis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LocalRedis(const LocalRedis&) = delete;
  LocalRedis& operator=(const LocalRedis&) = delete;

  std::optional<rift_foundation::models::redispublisher::RedisConnection> connect() const {
    namespace rp = rift_foundation::models::redispublisher;
    if (pid_ <= 0) return std::nullopt;
    auto url = rp::RedisUrl::parse("redis://127.0.0.1:" + std::to_string(port_));
    // Up to 500 tries 10 ms apart, about five seconds, for redis-server to start listening.
    for (int i = 0; i < 500; ++i) {
      auto c = rp::RedisConnection::open(*url);
      if (c.ok()) return std::move(c).value();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Shared by every benchmark of the program.
inline LocalRedis& local_redis() {
  // A function-local static, destroyed at program exit, which runs the destructor that kills the
  // server.
  static LocalRedis server;
  return server;
}

}  // namespace rift_bench
