/*
 * Runs the LSDB on its own thread while 16 peer threads at once suggest TIEs, change their
 * neighbour and read the notices they get. It checks that the node hears of the newest version of
 * every TIE, that the persistence thread gets statistics counting all of them, and that idle and
 * quit still end the thread normally. The waits after start-up share one 60 s deadline.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <thread>

#include "support/lsdb_harness.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
using rift_test::HarnessPeer;
using rift_test::LSDBHarness;
using rift_test::recv_within;
using ties::CompassDirection;
using namespace std::chrono_literals;

constexpr int PEERS = 16;
constexpr int SHARED = 100;   // North prefix TIEs every peer offers, in its own version
constexpr int OWN = 50;       // South prefix TIEs only one peer offers

// Reads a TIE the way a client does: upgrade, lock, look.
void read_entries(const ipc::FromLSDBIPCMessage& m) {
  const auto* client = m.get<ipc::LSDB2Client>();
  if (!client) return;
  if (const auto* changed = client->get<ipc::LSDB2Client::TIEsChanged>()) {
    for (const auto& tie : changed->ties) {
      // A reference whose entry was replaced fails to lock and is skipped.
      if (auto entry = tie.weakref.lock()) entry->with([](const ties::TIEEntry& e) { (void)e.parsed_element(); });
    }
  }
}

TEST(LSDBThreaded, SixteenPeersSuggestConcurrentlyWhileClientsRead) {
  // The real clock drives the thread here.
  LSDBHarness h({.manual_clock = false, .level = rift_foundation::runtime::Level::Info});
  std::vector<HarnessPeer> peers;
  for (int p = 0; p < PEERS; ++p) peers.push_back(h.make_peer(fmt::format("if{}", p), 100 + p, 1, p, p));
  for (auto& peer : peers) peer.up();

  // Any kind but NormalExit, so the final check fails unless run returns one.
  rift_foundation::ComponentError<> result = rift_foundation::component_error::TimerError{};
  std::thread lsdb([&] { result = std::move(*h.lsdb).run(); });
  std::vector<std::thread> senders;
  // Whatever fails, the threads are stopped and joined.
  struct Joiner {
    LSDBHarness& h;
    std::thread& lsdb;
    std::vector<std::thread>& senders;
    ~Joiner() {
      for (auto& s : senders) {
        if (s.joinable()) s.join();
      }
      // The LSDB thread is stopped by idling it and then quitting it before it is joined.
      if (!lsdb.joinable()) return;
      (void)h.node->tx().send(ipc::MoveToIdle{});
      (void)h.node->tx().send(ipc::Quit{});
      lsdb.join();
    }
  } joiner{h, lsdb, senders};

  // Waits for one LSDB2Node message per peer before the senders start.
  int created = 0;
  while (created < PEERS) {
    auto m = recv_within(h.node->rx(), 10s);
    ASSERT_TRUE(m.has_value());
    if (m->get<ipc::LSDB2Node>()) ++created;
  }

  for (int p = 0; p < PEERS; ++p) {
    senders.emplace_back([&, p] {
      auto& peer = peers[p];
      for (int i = 0; i < SHARED; ++i) {
        // Every peer offers the same 100 North TIEs, peer p with sequence number p + 1, so peer
        // 15's number 16 is the newest.
        peer.suggest(h.tie(CompassDirection::North, 1000 + i, enc::TIETypeType::PREFIXTIETYPE, 1, p + 1));
        // In its first 50 steps each peer also offers a South TIE of originator 2000 + p that only
        // it has.
        if (i < OWN) peer.suggest(h.tie(CompassDirection::South, 2000 + p, enc::TIETypeType::PREFIXTIETYPE, i, 1));
        if (i % 10 == 0) {
          // Every tenth step raises the neighbour's cost and tells the LSDB, ten times per peer.
          peer.neighbor.with([](rift_foundation::interface::Neighbor& n) { ++n.cost; });
          peer.send(ipc::Peer2Client{ipc::Peer2Client::PeerRemoteChanged{peer.neighbor.downgrade()}});
        }
        // Reads the peer's notices as it goes, so clients lock entries while the LSDB replaces
        // them.
        for (auto m = peer.link.rx().try_recv(); m.ok(); m = peer.link.rx().try_recv()) read_entries(m.value());
      }
    });
  }

  // The node and the persistence thread hear of every change; the newest
  // version of each shared TIE is the last peer's.
  std::set<std::tuple<uint64_t, uint32_t, uint32_t>> seen;
  // 100 shared TIEs plus 16 × 50 own ones give 900 tuples to see.
  const auto wanted = static_cast<std::size_t>(SHARED + PEERS * OWN);
  auto done = [&] {
    std::size_t newest = 0;
    // Shared TIEs have originators 1000 to 1099, so 2000 and above marks an own TIE, and a shared
    // TIE counts only at sequence number 16.
    for (const auto& [originator, nr, seq] : seen) newest += (originator >= 2000 || seq == PEERS) ? 1 : 0;
    return newest >= wanted;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    auto m = recv_within(h.node->rx(), 1s);
    if (!m) continue;
    read_entries(*m);
    if (const auto* client = m->get<ipc::LSDB2Client>()) {
      if (const auto* changed = client->get<ipc::LSDB2Client::TIEsChanged>()) {
        for (const auto& tie : changed->ties) seen.emplace(tie.key().id().originator(), tie.key().id().tienr(), tie.key().seq_nr());
      }
    }
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(done());

  // A snapshot a second reaches the persistence thread.
  std::optional<rift_foundation::models::statistics::DatabaseStatisticsMap> stats;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = recv_within(h.redis->rx(), 1s);
    if (!m) continue;
    read_entries(*m);
    if (auto* s = m->get<ipc::FromLSDBIPCMessage::Statistics>()) {
      // Waits for a snapshot counting all 100 North and 800 South prefix TIEs; earlier snapshots
      // may count fewer.
      if (s->statistics.content[enc::TieDirectionType::NORTH].nr_of_ties[enc::TIETypeType::PREFIXTIETYPE] == SHARED &&
          s->statistics.content[enc::TieDirectionType::SOUTH].nr_of_ties[enc::TIETypeType::PREFIXTIETYPE] ==
              PEERS * OWN) {
        stats = s->statistics;
        break;
      }
    }
  }
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->peers_up, PEERS);
  EXPECT_EQ(stats->peers_up_in_three_way, PEERS);
  EXPECT_EQ(h.stats->read().peers_up, PEERS);

  ASSERT_TRUE(h.node->tx().send(ipc::MoveToIdle{}).ok());
  bool idle = false;
  while (!idle && std::chrono::steady_clock::now() < deadline) {
    auto m = recv_within(h.node->rx(), 1s);
    if (!m) continue;
    const auto* node = m->get<ipc::LSDB2Node>();
    idle = node && node->is<ipc::Idle2Node>();
  }
  ASSERT_TRUE(idle);
  // Idle: peers' messages are read and dropped until Quit.
  peers[0].suggest(h.tie(CompassDirection::South, 9999, enc::TIETypeType::PREFIXTIETYPE, 1, 1));
  ASSERT_TRUE(h.node->tx().send(ipc::Quit{}).ok());
  lsdb.join();
  EXPECT_EQ(result.kind(), rift_foundation::ComponentError<>::NormalExit);
}

}  // namespace
