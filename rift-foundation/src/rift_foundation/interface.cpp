/*
 * Validates link creation parameters, builds an Interface with loopback socket addresses, and
 * binds reusable nonblocking UDP sockets. Interface::create draws a local link ID from
 * LocalLinkIDs when none is given, then takes a UniqueSystemID, and only then validates.
 * Validation returns the first failing ServiceErrorCode, checking MTU, distance, ports, multicast
 * group and link ID in that order. A link ID that is missing at validation or when read ends the
 * process.
 */
#include "rift_foundation/interface.hpp"

#include <cerrno>
#include <sys/socket.h>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift_foundation::interface {

namespace {

constexpr std::string_view NO_LINK_ID = "local link ID MUST be set on interface";

uint32_t multicast_group_of(const LinkCreationParameters& p) {
  // The stored group is truncated to 32 bits. When it is absent, DEFAULT_LIE_MULTICAST_GROUP is
  // used.
  return p.lie_multicast_group ? static_cast<uint32_t>(static_cast<uint64_t>(*p.lie_multicast_group))
                               : DEFAULT_LIE_MULTICAST_GROUP;
}

// IPv4 multicast addresses have 1110 as their top four bits, so 0xE0000001 passes and 0xC0A80001
// does not.
bool is_ipv4_multicast(uint32_t ip) { return (ip >> 28) == 0xe; }

// A port is checked only when one is given; an absent port falls back to a default when the
// addresses are built.
bool port_invalid(const std::optional<int16_t>& port) { return port && *port < MIN_PORT; }

std::optional<ServiceErrorCode> check_link_parameters(const LinkCreationParameters& p) {
  if (p.mtu_size && (*p.mtu_size < MIN_MTU_SIZE || *p.mtu_size > MAX_MTU_SIZE)) return ServiceErrorCode::INVALIDMTUSIZE;
  if (p.distance && *p.distance == 0) return ServiceErrorCode::INVALIDDISTANCE;
  if (port_invalid(p.tie_rx_port) || port_invalid(p.lie_rx_port) || port_invalid(p.lie_tx_port)) {
    return ServiceErrorCode::INVALIDPORT;
  }
  if (!is_ipv4_multicast(multicast_group_of(p))) return ServiceErrorCode::INVALIDMULTICASTADDRESS;
  // A missing link ID is a broken invariant rather than a parameter error, so it ends the process.
  // A link ID that is present but zero is refused as INVALIDLINKID.
  if (!p.local_link_id) runtime::fatal(NO_LINK_ID);
  if (*p.local_link_id == 0) return ServiceErrorCode::INVALIDLINKID;
  return std::nullopt;
}

// Validation has accepted the port, so it is positive.
uint16_t port_or(const std::optional<int16_t>& port, uint16_t fallback) {
  return port ? static_cast<uint16_t>(*port) : fallback;
}

}  // namespace

// Each address is on loopback and uses the configured port, or the matching default when none is
// set.
Interface::Interface(UniqueSystemID id, LinkCreationParameters parameters)
    : id_(id),
      parameters_(std::move(parameters)),
      lie_tx_addr_(SocketAddrV4::loopback(port_or(parameters_.lie_tx_port, DEFAULT_LIE_TX_PORT))),
      lie_rx_addr_(SocketAddrV4::loopback(port_or(parameters_.lie_rx_port, DEFAULT_LIE_RX_PORT))),
      flood_server_addr_(SocketAddrV4::loopback(port_or(parameters_.tie_rx_port, DEFAULT_TIE_RX_PORT))) {}

Result<Interface, ServiceErrorCode> Interface::create(LinkCreationParameters parameters) {
  if (!parameters.local_link_id) {
    // Reached only when the caller gave no link ID. Running out of IDs ends the process.
    auto next = rift_extended_structures::uniqueid::LocalLinkIDs().next();
    if (!next) runtime::fatal("out of local link IDs");
    parameters.local_link_id = static_cast<int32_t>(next->raw());
  }
  const auto id = UniqueSystemID::next();
  if (auto failure = check_link_parameters(parameters)) return err(*failure);
  return Interface(id, std::move(parameters));
}

int32_t Interface::local_link_id() const {
  if (!parameters_.local_link_id) runtime::fatal(NO_LINK_ID);
  return *parameters_.local_link_id;
}

uint32_t Interface::lie_multicast_group() const { return multicast_group_of(parameters_); }

std::optional<ServiceErrorCode> check_params(const Interface& intf) { return check_link_parameters(intf.parameters()); }

Result<net::UdpSocket, IoError> bind_reusable_udp_socket(const SocketAddrV4& addr) {
  // The socket is nonblocking and close-on-exec. Failures of socket() or bind() come back as
  // IoError built from errno.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(IoError::from_errno(errno));
  net::UdpSocket socket(fd);
  const int on = 1;
  // Without reuse only the first link on a port could bind; a failure shows
  // at bind time.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  const sockaddr_in sa = addr.to_sockaddr();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return err(IoError::from_errno(errno));
  return socket;
}

}  // namespace rift_foundation::interface
