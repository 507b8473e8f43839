#include "support/free_port.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "rift_foundation/net.hpp"
#include "rift_foundation/thrift_server.hpp"

namespace rift_test {

namespace {

using rift_foundation::net::SocketAddrV4;

// The next port of a range to try, from a per-process offset on.
uint16_t next_port(std::atomic<uint32_t>& next, uint16_t first, uint16_t count) {
  return static_cast<uint16_t>(first + next.fetch_add(1) % count);
}

bool tcp_free(uint16_t port) {
  return rift_foundation::thrift_server::TcpListener::bind(SocketAddrV4::loopback(port)).ok();
}

bool udp_free(uint16_t port) { return rift_foundation::net::bind_udp_socket(SocketAddrV4::loopback(port)).ok(); }

}  // namespace

uint16_t free_tcp_port() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 137u + 11u};
  for (;;) {
    const uint16_t port = next_port(next, 10000, 10000);
    if (tcp_free(port)) return port;
  }
}

uint16_t free_udp_port() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 131u + 7u};
  for (;;) {
    const uint16_t port = next_port(next, 25000, 7000);
    if (udp_free(port)) return port;
  }
}

uint16_t free_port_range(uint16_t count) {
  constexpr uint32_t FIRST = 20100;
  constexpr uint32_t SPAN = 2900;
  const std::string none = "no run of " + std::to_string(count) + " free ports in 20100..22999";
  if (count == 0 || count > SPAN) throw std::invalid_argument(none);
  // Runs of one process never overlap: the cursor moves past every run
  // handed out, and past every port found taken.
  static std::mutex mutex;
  static uint32_t cursor = static_cast<uint32_t>(::getpid()) * 389u % SPAN;
  const std::lock_guard lock(mutex);
  for (uint32_t tried = 0; tried < 2 * SPAN;) {
    if (cursor + count > SPAN) cursor = 0;
    const auto base = static_cast<uint16_t>(FIRST + cursor);
    uint32_t free = 0;
    auto bindable = [&](uint32_t i) {
      const auto port = static_cast<uint16_t>(base + i);
      return tcp_free(port) && udp_free(port);
    };
    while (free < count && bindable(free)) ++free;
    if (free == count) {
      cursor += count;
      return base;
    }
    cursor += free + 1;
    tried += free + 1;
  }
  throw std::runtime_error(none);
}

}  // namespace rift_test
