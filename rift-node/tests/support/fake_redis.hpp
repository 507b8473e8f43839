// A tiny server on a loopback port that speaks just enough of the Redis
// protocol for a connection check: it answers AUTH and SELECT with +OK and
// INFO with a scripted reply, for one connection at a time, and records the
// commands it was sent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rift_node_test {

class FakeRedis {
 public:
  // `info_reply` is the text of INFO's bulk reply; one beginning with "-" is
  // sent as an error reply instead.
  explicit FakeRedis(std::string info_reply);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  uint16_t port() const { return port_; }
  // Every command received, its arguments joined by spaces.
  std::vector<std::string> commands() const;

 private:
  void serve();
  void serve_connection(int fd);

  std::string info_reply_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace rift_node_test
