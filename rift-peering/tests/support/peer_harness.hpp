// A peer thread with the node, LSDB and ZTP ends of its channels held by
// the test: the test sends as the node and ZTP would and reads what the
// peer tells each of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_peering/peer.hpp"
#include "support/log_capture.hpp"

namespace rift_test {

struct PeerPorts {
  uint16_t lie_rx = 0;
  uint16_t lie_tx = 0;
  uint16_t flood = 0;
};

// One message as a client end received it, with its arrival time.
struct Delivered {
  std::chrono::steady_clock::time_point at;
  rift_foundation::ipc::FromPeerIPCMessage message;
};

class PeerHarness {
 public:
  using Ends = rift_foundation::runtime::ChannelEnds<rift_foundation::ipc::FromPeerIPCMessage>;

  struct Options {
    std::string name = "if0";
    uint64_t systemid = 100;
    int32_t local_link_id = 7;
    PeerPorts ports;
    rift_peering::peer::SharedRedis redis = nullptr;
    std::optional<std::string> statistics_prefix = std::nullopt;
    rift_peering::peer::PeerOptions peer = {};
    // The peer's link to a real LSDB; none: the harness holds the LSDB end.
    std::shared_ptr<std::optional<rift_peering::peer::LSDBChannel>> lsdb_link = nullptr;
  };

  // Builds the peer and starts its thread; failures fail the calling test.
  explicit PeerHarness(Options options);
  ~PeerHarness();

  void send_node(rift_foundation::ipc::FromNodeIPCMessage message);
  void start_interface();
  void stop_interface();
  // The ZTP best offer that gives the peer its level.
  void offer_level(std::optional<uint16_t> level, std::optional<uint16_t> hat = std::nullopt);
  void send_lsdb(rift_foundation::ipc::FromLSDBIPCMessage message);

  // The next message on an end, waiting up to `limit`.
  std::optional<Delivered> next_node(std::chrono::milliseconds limit);
  std::optional<Delivered> next_lsdb(std::chrono::milliseconds limit);
  std::optional<Delivered> next_ztp(std::chrono::milliseconds limit);
  // Skips messages on the end until one for which `match` holds.
  template <class F>
  std::optional<Delivered> await_node(F match, std::chrono::milliseconds limit);
  template <class F>
  std::optional<Delivered> await_lsdb(F match, std::chrono::milliseconds limit);
  template <class F>
  std::optional<Delivered> await_ztp(F match, std::chrono::milliseconds limit);

  // Drops the node's receiving end: the peer's sends to the node fail.
  void close_node_end() { node_.reset(); }

  // MoveToIdle, the idle answer, then Quit; the thread's result.
  rift_peering::peer::PeerError shut_down();
  // Waits for the thread to end on its own.
  rift_peering::peer::PeerError join();
  bool running() const;

  const Options& options() const { return options_; }
  rift_extended_structures::uniqueid::UniqueSystemID id() const { return id_; }
  LogCapture& log() { return log_; }
  rift_peering::peer::SharedPeerStatistics statistics() const { return statistics_; }
  rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface> intf() const { return *intf_; }
  // Log bodies (time stamps cut) that begin with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) const;

 private:
  static std::optional<Delivered> next_on(rift_foundation::runtime::Receiver<rift_foundation::ipc::FromPeerIPCMessage>& rx,
                                          std::chrono::milliseconds limit);
  template <class F>
  static std::optional<Delivered> await_on(rift_foundation::runtime::Receiver<rift_foundation::ipc::FromPeerIPCMessage>& rx,
                                           F match, std::chrono::milliseconds limit);

  Options options_;
  rift_extended_structures::uniqueid::UniqueSystemID id_ = rift_extended_structures::uniqueid::UniqueSystemID::next();
  LogCapture log_{rift_foundation::runtime::Level::Debug};
  std::optional<rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Interface>> intf_;
  rift_peering::peer::SharedPeerStatistics statistics_;
  std::optional<rift_foundation::runtime::Sender<rift_foundation::ipc::FromNodeIPCMessage>> to_node_rx_;
  std::optional<rift_foundation::runtime::Sender<rift_foundation::ipc::FromLSDBIPCMessage>> to_lsdb_rx_;
  std::optional<rift_foundation::runtime::Sender<rift_foundation::ipc::FromZTPIPCMessage>> to_ztp_rx_;
  std::optional<rift_foundation::runtime::Receiver<rift_foundation::ipc::FromPeerIPCMessage>> node_;
  std::optional<rift_foundation::runtime::Receiver<rift_foundation::ipc::FromPeerIPCMessage>> lsdb_;
  std::optional<rift_foundation::runtime::Receiver<rift_foundation::ipc::FromPeerIPCMessage>> ztp_;
  std::thread thread_;
  std::shared_ptr<std::optional<rift_peering::peer::PeerError>> result_;
  std::shared_ptr<std::atomic<bool>> done_;
};

template <class F>
std::optional<Delivered> PeerHarness::await_on(
    rift_foundation::runtime::Receiver<rift_foundation::ipc::FromPeerIPCMessage>& rx, F match,
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto got = next_on(rx, left);
    if (!got) return std::nullopt;
    if (match(got->message)) return got;
  }
}
template <class F>
std::optional<Delivered> PeerHarness::await_node(F match, std::chrono::milliseconds limit) {
  return await_on(*node_, match, limit);
}
template <class F>
std::optional<Delivered> PeerHarness::await_lsdb(F match, std::chrono::milliseconds limit) {
  return await_on(*lsdb_, match, limit);
}
template <class F>
std::optional<Delivered> PeerHarness::await_ztp(F match, std::chrono::milliseconds limit) {
  return await_on(*ztp_, match, limit);
}

// Matchers for the Peer2Client variants.
template <class V>
bool is_client(const rift_foundation::ipc::FromPeerIPCMessage& m) {
  const auto* c = m.get<rift_foundation::ipc::Peer2Client>();
  return c && c->is<V>();
}
template <class V>
const V* client_of(const rift_foundation::ipc::FromPeerIPCMessage& m) {
  const auto* c = m.get<rift_foundation::ipc::Peer2Client>();
  return c ? c->get<V>() : nullptr;
}

// Open file descriptors of the process.
std::size_t open_descriptors();

}  // namespace rift_test
