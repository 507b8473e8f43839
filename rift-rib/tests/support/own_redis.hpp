// A redis-server that a test can kill and start again on the same port, with
// a password when asked: what a node meets when its server restarts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rift_test {

class RestartableRedis {
 public:
  explicit RestartableRedis(std::optional<std::string> password = std::nullopt);
  ~RestartableRedis();
  RestartableRedis(const RestartableRedis&) = delete;
  RestartableRedis& operator=(const RestartableRedis&) = delete;

  // Starts the server on its port and waits until it answers; false when
  // it does not within 10 seconds.
  bool start();
  // Kills the server and waits for it; idempotent.
  void stop();

  uint16_t port() const { return port_; }
  // redis://[:password@]127.0.0.1:<port>
  std::string url() const;

 private:
  bool answers() const;

  std::optional<std::string> password_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace rift_test
