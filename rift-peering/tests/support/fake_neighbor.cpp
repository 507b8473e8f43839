/*
 * Binds the listening socket and, only when that works, starts a thread that polls it, records
 * each datagram with its arrival time and decoded packet under the mutex, and wakes waiters. The
 * query and wait methods read the same vector under that mutex. The destructor sets the stop flag
 * and joins; the loop notices the flag within one 20 ms poll.
 */
#include "support/fake_neighbor.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace rift_test {

using rift_foundation::net::SocketAddrV4;

FakeNeighbor::FakeNeighbor(uint16_t listen_port, uint16_t peer_port) : peer_(SocketAddrV4::loopback(peer_port)) {
  auto s = rift_foundation::net::bind_udp_socket(SocketAddrV4::loopback(listen_port));
  // On a failed bind no thread starts: ok() is false and send does nothing.
  if (!s.ok()) return;
  socket_.emplace(std::move(s).value());
  thread_ = std::thread([this] { receive_loop(); });
}

FakeNeighbor::~FakeNeighbor() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void FakeNeighbor::send(const std::vector<uint8_t>& bytes) const {
  if (socket_) (void)socket_->send_to(bytes, peer_);
}

void FakeNeighbor::receive_loop() {
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    pollfd p{socket_->fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    for (;;) {
      auto r = socket_->recv_from(buffer);
      if (!r.ok()) break;
      // Only the r->first received bytes are kept. Bytes that fail to decode are still recorded,
      // with no packet.
      Received got{Clock::now(), r->second, std::vector<uint8_t>(buffer.begin(), buffer.begin() + r->first),
                   std::nullopt};
      auto decoded = rift_foundation::models::encoding::decode_packet(got.bytes);
      if (decoded.ok()) got.packet = std::move(decoded).value();
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(got));
      arrived_.notify_all();
    }
  }
}

std::vector<FakeNeighbor::Received> FakeNeighbor::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeNeighbor::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

bool FakeNeighbor::wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate sees the vector under the lock and is checked before any waiting, so datagrams
  // that already arrived can satisfy it at once.
  return arrived_.wait_for(lock, limit, [&] { return done(received_); });
}

std::optional<FakeNeighbor::Received> FakeNeighbor::next_after(std::size_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Index seen is the (seen+1)-th datagram, so seen = 3 waits for a fourth one.
  if (!arrived_.wait_for(lock, limit, [&] { return received_.size() > seen; })) return std::nullopt;
  return received_[seen];
}

const rift_foundation::models::encoding::LIEPacket* lie_of(const FakeNeighbor::Received& r) {
  if (!r.packet) return nullptr;
  return std::get_if<rift_foundation::models::encoding::LIEPacket>(&r.packet->content.value);
}

bool reflects(const FakeNeighbor::Received& r, int64_t originator) {
  const auto* lie = lie_of(r);
  return lie && lie->neighbor && lie->neighbor->originator == originator;
}

}  // namespace rift_test
