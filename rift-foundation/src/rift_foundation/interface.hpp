// One link of a node as configured: its parameters with their defaults and
// validation, and the loopback addresses its peer thread binds; the
// neighbour learnt on it; and the reusable UDP sockets the peers bind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/services.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/result.hpp"

namespace rift_foundation::interface {

using models::services::LinkCreationParameters;
using models::services::ServiceErrorCode;
using net::SocketAddrV4;
using rift_extended_structures::uniqueid::UniqueSystemID;

inline constexpr uint16_t DEFAULT_LIE_RX_PORT = 6949;
inline constexpr uint16_t DEFAULT_LIE_TX_PORT = 6949;
inline constexpr uint16_t DEFAULT_TIE_RX_PORT = 6950;
// 224.0.1.150
inline constexpr uint32_t DEFAULT_LIE_MULTICAST_GROUP = 0xe0000196;
inline constexpr int32_t DEFAULT_DISTANCE = 1;
inline constexpr int32_t DEFAULT_BANDWIDTH = 100;
inline constexpr int32_t MIN_MTU_SIZE = 256;
inline constexpr int32_t MAX_MTU_SIZE = 9180;
// Configured ports must lie above the privileged range.
inline constexpr int16_t MIN_PORT = 1025;

class Interface {
 public:
  // Interface::new. Takes a local link ID from LocalLinkIDs when none is
  // given and a fresh interface ID, then validates; on failure the first
  // failing check's error (the IDs taken stay consumed).
  static Result<Interface, ServiceErrorCode> create(LinkCreationParameters parameters);

  UniqueSystemID id() const { return id_; }
  const LinkCreationParameters& parameters() const { return parameters_; }
  // Always set after creation; its absence is fatal.
  int32_t local_link_id() const;
  // The configured group's low 32 bits, else 224.0.1.150.
  uint32_t lie_multicast_group() const;
  int32_t distance() const { return parameters_.distance.value_or(DEFAULT_DISTANCE); }
  int32_t bandwidth() const { return parameters_.bandwidth.value_or(DEFAULT_BANDWIDTH); }
  const SocketAddrV4& lie_tx_addr() const { return lie_tx_addr_; }
  const SocketAddrV4& lie_rx_addr() const { return lie_rx_addr_; }
  const SocketAddrV4& flood_server_addr() const { return flood_server_addr_; }
  const std::optional<std::string>& physicalintfname() const { return physicalintfname_; }

  static constexpr std::string_view debug_name = "Interface";
  static constexpr auto debug_fields() {
    return std::tuple{ipc::dfield("id", &Interface::id_), ipc::dfield("parameters", &Interface::parameters_),
                      ipc::dfield("lie_tx_addr", &Interface::lie_tx_addr_),
                      ipc::dfield("lie_rx_addr", &Interface::lie_rx_addr_),
                      ipc::dfield("flood_server_addr", &Interface::flood_server_addr_),
                      ipc::dfield("physicalintfname", &Interface::physicalintfname_)};
  }

 private:
  Interface(UniqueSystemID id, LinkCreationParameters parameters);

  UniqueSystemID id_;
  LinkCreationParameters parameters_;
  SocketAddrV4 lie_tx_addr_;
  SocketAddrV4 lie_rx_addr_;
  SocketAddrV4 flood_server_addr_;
  std::optional<std::string> physicalintfname_ = std::nullopt;
};

// None when valid, else the first failing check: MTU, distance, flooding
// port, LIE receive port, LIE transmit port, multicast group, link ID.
std::optional<ServiceErrorCode> check_params(const Interface& intf);

// The neighbour that the LIE state machine has learnt on an interface.
struct Neighbor {
  UniqueSystemID id;
  uint64_t systemid = 0;
  SocketAddrV4 flood_address;
  std::optional<std::string> name = std::nullopt;
  std::optional<uint16_t> level = std::nullopt;
  uint32_t cost = 0;
  int32_t bandwidth = 0;
  std::chrono::nanoseconds holdtime{0};
  std::optional<uint32_t> remote_linkid = std::nullopt;
  uint32_t local_linkid = 0;
  std::optional<uint32_t> pod = std::nullopt;
  std::optional<uint64_t> nonce = std::nullopt;
  std::optional<models::encoding::NodeCapabilities> capabilities = std::nullopt;
  bool not_a_ztp_offer = false;

  static constexpr std::string_view debug_name = "Neighbor";
  static constexpr auto debug_fields() {
    using N = Neighbor;
    using ipc::dfield;
    return std::tuple{dfield("id", &N::id),
                      dfield("systemid", &N::systemid),
                      dfield("flood_address", &N::flood_address),
                      dfield("name", &N::name),
                      dfield("level", &N::level),
                      dfield("cost", &N::cost),
                      dfield("bandwidth", &N::bandwidth),
                      dfield("holdtime", &N::holdtime),
                      dfield("remote_linkid", &N::remote_linkid),
                      dfield("local_linkid", &N::local_linkid),
                      dfield("pod", &N::pod),
                      dfield("nonce", &N::nonce),
                      dfield("capabilities", &N::capabilities),
                      dfield("not_a_ztp_offer", &N::not_a_ztp_offer)};
  }
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// An IPv4 UDP socket, non-blocking and close-on-exec, with address and port
// reuse, bound to `addr`: every link in the process can bind the default
// ports. The system error when it cannot be created or bound.
Result<net::UdpSocket, IoError> bind_reusable_udp_socket(const SocketAddrV4& addr);

}  // namespace rift_foundation::interface
