// Test fixtures for running topologies: free loopback ports, a two-node
// fabric file, an output stream that the test reads while the runner writes
// it, a console stand-in that hands the console channel to the test, and
// console lines parsed by the console's own grammar.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "console/grammar.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "support/free_port.hpp"
#include "topology/topology.hpp"

namespace rift::topology::testing {

using namespace std::chrono_literals;
using rift::console::CLICommand;

using rift_test::free_tcp_port;
using rift_test::free_udp_port;

// Waits until `done` holds, checking every 100 ms, for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Two real nodes and the link between them: n1 (system ID 101, level 0,
// interface if_a) and n2 (system ID 102, level 1, interface if_b), each
// with a state service.
struct TwoNodes {
  uint16_t state_1 = free_tcp_port();
  uint16_t state_2 = free_tcp_port();
  uint16_t flood_a = free_udp_port();
  uint16_t flood_b = free_udp_port();
  uint16_t lie_ab = free_udp_port();
  uint16_t lie_ba = free_udp_port();

  std::string label_a() const { return fmt::format("if_a->127.0.0.1:{}", flood_a); }
  std::string label_b() const { return fmt::format("if_b->127.0.0.1:{}", flood_b); }

  // The nodes' entries, to which `extra` adds more.
  std::string file(const std::string& extra = "") const {
    return fmt::format(
        "const: {{lie_mcast_address: 224.0.1.150}}\n"
        "shards:\n"
        "  - id: 0\n"
        "    nodes:\n"
        "      - {{name: n1, systemid: 101, level: 0, state_thrift_services_port: {},\n"
        "         v4prefixes: [{{address: 10.1.0.0, mask: 24}}],\n"
        "         interfaces: [{{name: if_a, flood_server_port: {}, tx_lie_port: {}, rx_lie_port: {}}}]}}\n"
        "      - {{name: n2, systemid: 102, level: 1, state_thrift_services_port: {},\n"
        "         interfaces: [{{name: if_b, flood_server_port: {}, tx_lie_port: {}, rx_lie_port: {}}}]}}\n"
        "{}",
        state_1, flood_a, lie_ab, lie_ba, state_2, flood_b, lie_ba, lie_ab, extra);
  }
};

// What the runner prints, read by the test while the runner still runs.
class SyncedOut : private std::streambuf {
 public:
  SyncedOut() : stream_(this) {}
  std::ostream& stream() { return stream_; }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

  mutable std::mutex mutex_;
  std::string text_;
  std::ostream stream_;
};

// The console line as the console's grammar parses it.
inline CLICommand cli(const std::string& line) {
  auto parsed = rift::console::parse_cli_command(line);
  const auto* done = std::get_if<rift::console::Parsed>(&parsed);
  EXPECT_NE(done, nullptr) << line;
  return done ? done->command : CLICommand{rift::console::CommandType::Help{}, {}};
}

// Takes the console's place: its thread hands the console channel to the
// test, which types the commands, and then waits, as a console waits for a
// key, until the topology raises the console's stop (for two minutes at most).
class ConsoleStandIn {
 public:
  RunConsole console() {
    return [this](rift_foundation::runtime::Sender<CLICommand> tx, int stop) {
      {
        std::lock_guard lock(mutex_);
        tx_.emplace(std::move(tx));
        ready_.notify_all();
      }
      pollfd raised{stop, POLLIN, 0};
      stopped_ = ::poll(&raised, 1, 120'000) == 1;
    };
  }

  // Whether the console's stop was raised while it waited.
  bool stopped() const { return stopped_; }

  // Sends the parsed line; false when the topology is gone or never
  // started its console.
  bool type(const std::string& line) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, 60s, [&] { return tx_.has_value(); })) return false;
    return tx_->send(cli(line)).ok();
  }

  // The console ends without quit.
  void close() {
    std::lock_guard lock(mutex_);
    tx_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<rift_foundation::runtime::Sender<CLICommand>> tx_;
  std::atomic<bool> stopped_{false};
};

}  // namespace rift::topology::testing
