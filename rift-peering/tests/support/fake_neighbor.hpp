// A neighbour on loopback UDP for driving a real peer thread: it binds the
// peer's LIE transmit port, sends datagrams (LIEs built with the project's
// codec, or anything else) to the peer's LIE receive port, and records every
// datagram it receives with its arrival time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/net.hpp"
#include "support/free_port.hpp"
#include "support/lie_packets.hpp"

namespace rift_test {

class FakeNeighbor {
 public:
  using Clock = std::chrono::steady_clock;
  struct Received {
    Clock::time_point at;
    rift_foundation::net::SocketAddrV4 from;
    std::vector<uint8_t> bytes;
    // The decoded packet, when the bytes are one.
    std::optional<rift_foundation::models::encoding::ProtocolPacket> packet;
  };

  // Listens on 127.0.0.1:listen_port, sends to 127.0.0.1:peer_port.
  FakeNeighbor(uint16_t listen_port, uint16_t peer_port);
  ~FakeNeighbor();
  FakeNeighbor(const FakeNeighbor&) = delete;
  FakeNeighbor& operator=(const FakeNeighbor&) = delete;

  bool ok() const { return socket_.has_value(); }
  void send(const std::vector<uint8_t>& bytes) const;
  void send_lie(const LieFields& fields) const { send(encode_lie(fields)); }
  void send_packet(const rift_foundation::models::encoding::ProtocolPacket& packet) const { send(encode(packet)); }

  std::vector<Received> received() const;
  std::size_t count() const;
  // Waits until `done` holds for what was received, or the time is up.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& done, std::chrono::milliseconds limit) const;
  // Waits for the next datagram after the first `seen` ones.
  std::optional<Received> next_after(std::size_t seen, std::chrono::milliseconds limit) const;

 private:
  void receive_loop();

  std::optional<rift_foundation::net::UdpSocket> socket_;
  rift_foundation::net::SocketAddrV4 peer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Received> received_;
  std::thread thread_;
};

// The LIE content of a received packet, if it is a LIE.
const rift_foundation::models::encoding::LIEPacket* lie_of(const FakeNeighbor::Received& r);
// The content of a received packet when it is of kind P (TIE, TIDE, TIRE).
template <class P>
const P* content_of(const FakeNeighbor::Received& r) {
  return r.packet ? std::get_if<P>(&r.packet->content.value) : nullptr;
}
// True when the received packet is a LIE that reflects `originator`.
bool reflects(const FakeNeighbor::Received& r, int64_t originator);

}  // namespace rift_test
