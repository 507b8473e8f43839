// A peering state machine wired to real channels whose far ends the test
// holds: the peer thread's, the LSDB's and ZTP's receivers of what the node
// sends. Dropping a far receiver makes the node's sends to it fail; what it
// had received is kept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/nodepeering.hpp"

namespace rift_node_test {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::ipc::ChannelPair;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::FromZTPIPCMessage;
using rift_foundation::runtime::Receiver;
using rift_foundation::runtime::Sender;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto ends = rift_foundation::runtime::channel<T>();
  if (!ends.ok()) ADD_FAILURE() << "cannot create a channel";
  return std::move(ends).value();
}

// `text` with every `from` shown as `to`; builds a new string, which GCC 12
// at -O3 accepts where it misreads an in-place replace.
inline std::string replace_all(const std::string& text, const std::string& from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  return out.append(text, start, std::string::npos);
}

// What one far end received, as printable forms with the peer id's debug
// form (UniqueSystemID(n)) replaced by "P"; the receiver can be dropped.
class FarEnd {
 public:
  FarEnd(Receiver<FromNodeIPCMessage> rx, UniqueSystemID peer) : rx_(std::move(rx)), peer_(peer.debug()) {}

  const std::vector<std::string>& received() {
    if (rx_) {
      for (auto m = rx_->try_recv(); m.ok(); m = rx_->try_recv()) {
        received_.push_back(replace_all(rift_foundation::ipc::to_debug_string(m.value()), peer_, "P"));
      }
    }
    return received_;
  }
  // Keeps what arrived so far, then closes the receiving end.
  void drop() {
    received();
    rx_.reset();
  }
  Receiver<FromNodeIPCMessage>* receiver() { return rx_ ? &*rx_ : nullptr; }

 private:
  std::optional<Receiver<FromNodeIPCMessage>> rx_;
  std::string peer_;
  std::vector<std::string> received_;
};

// The node's ends (shared, as the node keeps them) and the test's far ends.
struct PeeringChannels {
  explicit PeeringChannels(UniqueSystemID peer_id, std::string peer_name = "eth0")
      : peer(peer_id), name(std::move(peer_name)) {
    auto [to_peer, peer_rx] = make_channel<FromNodeIPCMessage>();
    auto [peer_tx, from_peer] = make_channel<FromPeerIPCMessage>();
    node2peer = std::make_shared<rift_node::nodepeering::NodePeerChannels>(std::move(to_peer), std::move(from_peer),
                                                                           "NODE", name);
    to_node_from_peer = std::move(peer_tx);
    peer_end.emplace(std::move(peer_rx), peer);

    auto [to_lsdb, lsdb_rx] = make_channel<FromNodeIPCMessage>();
    auto [lsdb_tx, from_lsdb] = make_channel<FromLSDBIPCMessage>();
    node2lsdb = std::make_shared<rift_node::nodepeering::NodeLSDBChannels>(std::move(to_lsdb), std::move(from_lsdb));
    to_node_from_lsdb = std::move(lsdb_tx);
    lsdb_end.emplace(std::move(lsdb_rx), peer);

    auto [to_ztp, ztp_rx] = make_channel<FromNodeIPCMessage>();
    auto [ztp_tx, from_ztp] = make_channel<FromZTPIPCMessage>();
    node2ztp = std::make_shared<rift_node::nodepeering::NodeZTPChannels>(std::move(to_ztp), std::move(from_ztp));
    to_node_from_ztp = std::move(ztp_tx);
    ztp_end.emplace(std::move(ztp_rx), peer);
  }

  rift_node::nodepeering::PeeringFSM machine(const rift_foundation::runtime::Logger& log) const {
    return rift_node::nodepeering::PeeringFSM(log, node2peer, node2lsdb, node2ztp, peer, name);
  }

  // The LSDB's and ZTP's ends of the new peer's links; the peer's halves
  // are kept here so that the test can check the ends that travel.
  rift_node::nodepeering::PeerCreateChannels create_channels() {
    auto lsdb = rift_foundation::ipc::link_pair<FromPeerIPCMessage, FromLSDBIPCMessage>(name, "LSDB");
    auto ztp = rift_foundation::ipc::link_pair<FromPeerIPCMessage, FromZTPIPCMessage>(name, "ZERO TOUCH PROVISIONING");
    EXPECT_TRUE(lsdb.ok() && ztp.ok());
    auto [peer_lsdb, lsdb_peer] = std::move(lsdb).value();
    auto [peer_ztp, ztp_peer] = std::move(ztp).value();
    peer_to_lsdb.emplace(std::move(peer_lsdb));
    peer_to_ztp.emplace(std::move(peer_ztp));
    return {std::move(lsdb_peer), std::move(ztp_peer)};
  }

  UniqueSystemID peer;
  std::string name;
  std::shared_ptr<rift_node::nodepeering::NodePeerChannels> node2peer;
  std::shared_ptr<rift_node::nodepeering::NodeLSDBChannels> node2lsdb;
  std::shared_ptr<rift_node::nodepeering::NodeZTPChannels> node2ztp;
  std::optional<Sender<FromPeerIPCMessage>> to_node_from_peer;
  std::optional<Sender<FromLSDBIPCMessage>> to_node_from_lsdb;
  std::optional<Sender<FromZTPIPCMessage>> to_node_from_ztp;
  std::optional<FarEnd> peer_end;
  std::optional<FarEnd> lsdb_end;
  std::optional<FarEnd> ztp_end;
  std::optional<ChannelPair<FromPeerIPCMessage, FromLSDBIPCMessage>> peer_to_lsdb;
  std::optional<ChannelPair<FromPeerIPCMessage, FromZTPIPCMessage>> peer_to_ztp;
};

}  // namespace rift_node_test
