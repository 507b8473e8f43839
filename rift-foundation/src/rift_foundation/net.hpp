// IPv4 socket addresses and the UDP sockets of the peers. Every address the
// node forms for itself is on loopback: a node's sockets are never reachable
// from the network.
#pragma once

#include "rift_foundation/runtime/owned_fd.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <netinet/in.h>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"

namespace rift_foundation::net {

// 127.0.0.1, first octet in the top byte: the address of every socket the
// node binds and of every address it forms without a peer's help.
inline constexpr uint32_t LOOPBACK_V4 = 0x7f000001;

// An IPv4 address (first octet in the top byte) with a port.
struct SocketAddrV4 {
  uint32_t ip = LOOPBACK_V4;
  uint16_t port = 0;

  static constexpr SocketAddrV4 loopback(uint16_t port) { return {LOOPBACK_V4, port}; }
  static SocketAddrV4 from_sockaddr(const sockaddr_in& sa);
  sockaddr_in to_sockaddr() const;

  // 127.0.0.1:6949
  std::string to_string() const;
  friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
  friend auto operator<=>(const SocketAddrV4&, const SocketAddrV4&) = default;
};

// a.b.c.d of an IPv4 address number.
std::string ipv4_to_string(uint32_t ip);

// An owned UDP socket; closed when dropped. Registrable on a Poll.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  int poll_fd() const { return fd_.get(); }
  Result<SocketAddrV4, IoError> local_addr() const;

  // One datagram to `to`; the number of bytes sent.
  Result<std::size_t, IoError> send_to(std::span<const uint8_t> bytes, const SocketAddrV4& to) const;
  // One datagram into `into` (cut to its size) with its sender. A socket
  // with nothing queued answers EAGAIN or EWOULDBLOCK.
  Result<std::pair<std::size_t, SocketAddrV4>, IoError> recv_from(std::span<uint8_t> into) const;
  Result<void, IoError> set_multicast_ttl(uint32_t ttl) const;
  // Joins the IPv4 group on the interface with address `interface_ip` and
  // receives only the groups this socket joined (IP_MULTICAST_ALL off).
  Result<void, IoError> join_multicast_v4(uint32_t group, uint32_t interface_ip) const;

 private:
  runtime::OwnedFd fd_;
};

// A non-blocking, close-on-exec IPv4 UDP socket bound to `addr` without
// address or port reuse: binding a port in use fails.
Result<UdpSocket, IoError> bind_udp_socket(const SocketAddrV4& addr);

}  // namespace rift_foundation::net

template <>
struct fmt::formatter<rift_foundation::net::SocketAddrV4> : fmt::formatter<std::string_view> {
  auto format(const rift_foundation::net::SocketAddrV4& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
