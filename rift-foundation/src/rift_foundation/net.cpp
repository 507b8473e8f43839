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
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::string SocketAddrV4::to_string() const { return fmt::format("{}:{}", ipv4_to_string(ip), port); }


Result<SocketAddrV4, IoError> UdpSocket::local_addr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return err(IoError::from_errno(errno));
  return SocketAddrV4::from_sockaddr(sa);
}

}  // namespace rift_foundation::net
