#include "support/free_port.hpp"

#include <unistd.h>

#include <atomic>

#include "rift_foundation/net.hpp"
#include "rift_foundation/thrift_server.hpp"

namespace rift_test {

namespace {

using rift_foundation::net::SocketAddrV4;

// The next port of a range to try, from a per-process offset on.
uint16_t next_port(std::atomic<uint32_t>& next, uint16_t first, uint16_t count) {
  return static_cast<uint16_t>(first + next.fetch_add(1) % count);
}

}  // namespace

uint16_t free_tcp_port() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 137u + 11u};
  for (;;) {
    const uint16_t port = next_port(next, 10000, 10000);
    if (rift_foundation::thrift_server::TcpListener::bind(SocketAddrV4::loopback(port)).ok()) return port;
  }
}

uint16_t free_udp_port() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 131u + 7u};
  for (;;) {
    const uint16_t port = next_port(next, 25000, 7000);
    if (rift_foundation::net::bind_udp_socket(SocketAddrV4::loopback(port)).ok()) return port;
  }
}

}  // namespace rift_test
