// A redis-server of a test's own: started on a free loopback port with
// persistence off, stopped (killed and reaped) when the fixture goes. And a
// MONITOR connection that records what that server executes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "support/free_port.hpp"

struct redisContext;

namespace rift_test {

class RedisServer {
 public:
  struct Options {
    // The server asks clients for this password.
    std::optional<std::string> password = std::nullopt;
  };

  // Starts the server and waits until it answers as the process we
  // started; running() tells whether that worked.
  RedisServer();
  explicit RedisServer(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // redis://[:password@]127.0.0.1:<port> followed by the path given ("/3").
  std::string url(std::string_view path = "") const;
  rift_foundation::models::redispublisher::RedisResult<rift_foundation::models::redispublisher::RedisConnection>
  connect() const;
  // Kills the server and waits for it; idempotent.
  void stop();
  // Starts a stopped server again on its port, as a restarted server that
  // a node meets again; false when it does not answer within 10 seconds.
  bool restart();

 private:
  bool start_on(uint16_t port);
  bool answers_as_ours() const;

  Options options_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};


// One command as the server executed it.
using Command = std::vector<std::string>;

// "SET k v": a command's arguments joined by single spaces, for readable
// expectations.
std::string render(const Command& command);

class RedisMonitor {
 public:
  explicit RedisMonitor(uint16_t port);
  ~RedisMonitor();
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  // Every command the server executed since the last call, up to a marker
  // that `writer` sends now; the marker itself is left out.
  std::vector<Command> take(rift_foundation::models::redispublisher::RedisConnection& writer);
  // The same, rendered.
  std::vector<std::string> take_rendered(rift_foundation::models::redispublisher::RedisConnection& writer);

 private:
  redisContext* ctx_ = nullptr;
  unsigned marks_ = 0;
};

// A SUBSCRIBE connection of its own on one channel, as an outside reader of
// the published keys would hold it.
class RedisSubscriber {
 public:
  struct Publication {
    std::string channel;
    std::string message;
  };
  // `patience` bounds each wait for the next publication.
  RedisSubscriber(uint16_t port, const std::string& channel,
                  std::chrono::milliseconds patience = std::chrono::seconds(5));
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  bool ok() const { return ok_; }
  // The next publication; none when nothing came within the patience (the
  // connection stays usable) or the connection failed.
  std::optional<Publication> next();
  std::optional<std::string> next_message() {
    auto p = next();
    if (!p) return std::nullopt;
    return std::move(p->message);
  }

 private:
  redisContext* ctx_ = nullptr;
  bool ok_ = false;
};

// Parses one MONITOR line: `<time> [<db> <client>] "ARG" "ARG" ...`.
Command parse_monitor_line(std::string_view line);

}  // namespace rift_test
