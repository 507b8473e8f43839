/*
 * Runs a real Peer on a thread, with the node, LSDB and ZTP ends of its channels held by the test.
 * The constructor creates the interface and six channels, keeps the senders into the peer and the
 * receivers from it, and starts the thread. A failure there adds a test failure and returns,
 * leaving later members empty. shut_down sends MoveToIdle, waits for Idle2Node, then sends Quit;
 * the destructor sends both only while the thread still runs. The result slot and done flag are
 * shared with the thread.
 */
#include "support/peer_harness.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

namespace rift_test {

using namespace rift_foundation::ipc;
using rift_foundation::interface::Interface;
using rift_peering::peer::PeerError;

PeerHarness::PeerHarness(Options options)
    : options_(std::move(options)),
      statistics_(std::make_shared<rift_foundation::ties::Locked<rift_foundation::models::statistics::PeerStatistics>>()),
      result_(std::make_shared<std::optional<PeerError>>()),
      done_(std::make_shared<std::atomic<bool>>(false)) {
  rift_foundation::models::services::LinkCreationParameters p;
  p.interface_name = options_.name;
  p.local_link_id = options_.local_link_id;
  p.lie_rx_port = static_cast<int16_t>(options_.ports.lie_rx);
  p.lie_tx_port = static_cast<int16_t>(options_.ports.lie_tx);
  p.tie_rx_port = static_cast<int16_t>(options_.ports.flood);
  auto created = Interface::create(p);
  if (!created.ok()) {
    ADD_FAILURE() << "interface refused";
    return;
  }
  intf_ = rift_foundation::routes::AsyncObjectRef<Interface>::from(std::move(created).value());

  auto node_in = rift_foundation::runtime::channel<FromNodeIPCMessage>();
  auto lsdb_in = rift_foundation::runtime::channel<FromLSDBIPCMessage>();
  auto ztp_in = rift_foundation::runtime::channel<FromZTPIPCMessage>();
  auto node_out = rift_foundation::runtime::channel<FromPeerIPCMessage>();
  auto lsdb_out = rift_foundation::runtime::channel<FromPeerIPCMessage>();
  auto ztp_out = rift_foundation::runtime::channel<FromPeerIPCMessage>();
  if (!node_in.ok() || !lsdb_in.ok() || !ztp_in.ok() || !node_out.ok() || !lsdb_out.ok() || !ztp_out.ok()) {
    ADD_FAILURE() << "no channels";
    return;
  }
  // The first ends of the *_in channels become the test's senders and the second ends of the *_out
  // channels its receivers. The opposite ends go to the peer.
  to_node_rx_.emplace(std::move(node_in->first));
  to_lsdb_rx_.emplace(std::move(lsdb_in->first));
  to_ztp_rx_.emplace(std::move(ztp_in->first));
  node_.emplace(std::move(node_out->second));
  lsdb_.emplace(std::move(lsdb_out->second));
  ztp_.emplace(std::move(ztp_out->second));

  auto peer = rift_peering::peer::Peer::create(
      log_.logger(), options_.systemid, *intf_, id_,
      rift_peering::peer::NodeChannel(std::move(node_out->first), std::move(node_in->second)),
      options_.lsdb_link && *options_.lsdb_link
          ? std::move(**options_.lsdb_link)
          : rift_peering::peer::LSDBChannel(std::move(lsdb_out->first), std::move(lsdb_in->second)),
      rift_peering::peer::ZTPChannel(std::move(ztp_out->first), std::move(ztp_in->second)), options_.redis,
      options_.statistics_prefix, statistics_, options_.peer);
  if (!peer.ok()) {
    ADD_FAILURE() << "peer refused: " << peer.error().display();
    return;
  }
  // The thread stores the run result, releases the peer, then sets done, so running() turns false
  // only after that release.
  thread_ = std::thread([peer = std::move(peer).value(), result = result_, done = done_]() mutable {
    *result = std::move(*peer).run();
    peer.reset();
    done->store(true);
  });
}

PeerHarness::~PeerHarness() {
  if (thread_.joinable()) {
    if (!done_->load()) {
      send_node(MoveToIdle{});
      send_node(Quit{});
    }
    thread_.join();
  }
}

void PeerHarness::send_node(FromNodeIPCMessage message) {
  if (to_node_rx_) (void)to_node_rx_->send(std::move(message));
}
void PeerHarness::start_interface() { send_node(Node2Peering(Node2Peering::StartInterface{})); }
void PeerHarness::stop_interface() { send_node(Node2Peering(Node2Peering::StopInterface{})); }
void PeerHarness::send_lsdb(FromLSDBIPCMessage message) {
  if (to_lsdb_rx_) (void)to_lsdb_rx_->send(std::move(message));
}

void PeerHarness::offer_level(std::optional<uint16_t> level, std::optional<uint16_t> hat) {
  ZTPBestOffer offer;
  offer.derived_level = level;
  offer.hat = hat;
  if (to_ztp_rx_) (void)to_ztp_rx_->send(FromZTPIPCMessage(ZTP2Client(ZTP2Client::ZTPOffersLevelsChanged{offer})));
}

std::optional<Delivered> PeerHarness::next_on(rift_foundation::runtime::Receiver<FromPeerIPCMessage>& rx,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 2 ms until the deadline, so the recorded arrival time can trail the actual send by
  // about that much.
  for (;;) {
    auto got = rx.try_recv();
    if (got.ok()) return Delivered{std::chrono::steady_clock::now(), std::move(got).value()};
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<Delivered> PeerHarness::next_node(std::chrono::milliseconds limit) {
  if (!node_) return std::nullopt;
  return next_on(*node_, limit);
}
std::optional<Delivered> PeerHarness::next_lsdb(std::chrono::milliseconds limit) {
  // With an external LSDB link the peer does not use this end, so nothing is read.
  if (options_.lsdb_link) return std::nullopt;
  return next_on(*lsdb_, limit);
}
std::optional<Delivered> PeerHarness::next_ztp(std::chrono::milliseconds limit) { return next_on(*ztp_, limit); }

PeerError PeerHarness::shut_down() {
  send_node(MoveToIdle{});
  // Other node messages are discarded while waiting. Quit is sent even if no idle answer came
  // within 10 s.
  auto idle = await_node([](const FromPeerIPCMessage& m) { return m.is<Idle2Node>(); }, std::chrono::seconds(10));
  EXPECT_TRUE(idle.has_value());
  send_node(Quit{});
  return join();
}

PeerError PeerHarness::join() {
  if (thread_.joinable()) thread_.join();
  // An empty slot means the thread never ran, as after an early return in the constructor.
  if (!*result_) return rift_foundation::component_error::NoSuchElement{"no thread"};
  return std::move(**result_);
}

bool PeerHarness::running() const { return !done_->load(); }

std::vector<std::string> PeerHarness::lines_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& l : log_.bodies())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // Counts every entry of /proc/self/fd, including . and .. and the descriptor opendir holds, so
  // compare two calls rather than reading one count.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace rift_test
