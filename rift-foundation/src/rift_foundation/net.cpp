/*
 * Converts between host-order IPv4 numbers and the kernel's sockaddr_in, formats addresses, and
 * wraps the POSIX UDP calls so each failure comes back as an IoError built from errno instead of a
 * negative return. SocketAddrV4 keeps ip and port in host order, and byte order is swapped only
 * where a sockaddr_in or ip_mreq is filled or read. bind_udp_socket creates the descriptor and
 * hands it to a UdpSocket before binding, so the descriptor is owned on every return path.
 */
#include "rift_foundation/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace rift_foundation::net {

SocketAddrV4 SocketAddrV4::from_sockaddr(const sockaddr_in& sa) {
  return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

sockaddr_in SocketAddrV4::to_sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

std::string ipv4_to_string(uint32_t ip) {
  // The top byte is the first octet, so 0x7f000001 prints as 127.0.0.1.
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::string SocketAddrV4::to_string() const { return fmt::format("{}:{}", ipv4_to_string(ip), port); }


Result<SocketAddrV4, IoError> UdpSocket::local_addr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  // len starts at the size of the struct, and on success the kernel fills sa with the address and
  // port this socket is bound to.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return err(IoError::from_errno(errno));
  return SocketAddrV4::from_sockaddr(sa);
}

Result<std::size_t, IoError> UdpSocket::send_to(std::span<const uint8_t> bytes, const SocketAddrV4& to) const {
  const sockaddr_in sa = to.to_sockaddr();
  const ssize_t n =
      ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  if (n < 0) return err(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

Result<std::pair<std::size_t, SocketAddrV4>, IoError> UdpSocket::recv_from(std::span<uint8_t> into) const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  // A datagram longer than into is cut to into.size() and the excess is lost; n is then the number
  // of bytes stored.
  const ssize_t n = ::recvfrom(fd_.get(), into.data(), into.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return err(IoError::from_errno(errno));
  return std::pair{static_cast<std::size_t>(n), SocketAddrV4::from_sockaddr(sa)};
}

Result<void, IoError> UdpSocket::set_multicast_ttl(uint32_t ttl) const {
  const int value = static_cast<int>(ttl);
  if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) != 0)
    return err(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> UdpSocket::join_multicast_v4(uint32_t group, uint32_t interface_ip) const {
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group);
  mreq.imr_interface.s_addr = htonl(interface_ip);
  if (::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
    return err(IoError::from_errno(errno));
  // This is switched off after the join so that the socket gets only the groups it joined, not
  // every group joined on the host; if this call fails, the membership added above remains.
  const int off = 0;
  if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0)
    return err(IoError::from_errno(errno));
  return {};
}

Result<UdpSocket, IoError> bind_udp_socket(const SocketAddrV4& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(IoError::from_errno(errno));
  // The descriptor is wrapped before bind so that the UdpSocket closes it if bind fails.
  UdpSocket socket(fd);
  const sockaddr_in sa = addr.to_sockaddr();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return err(IoError::from_errno(errno));
  return socket;
}

}  // namespace rift_foundation::net
