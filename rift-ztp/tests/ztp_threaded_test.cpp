/*
 * Tests the ZTP component running on its own thread, driving it only through the channels a node,
 * the LSDB, SPO and peers would use. The ZtpThread fixture builds the three fixed link pairs,
 * passes ZTP's ends to ZTP::create and runs the result on a std::thread, keeping the far ends so
 * tests can send with tell and read with node_hears and lsdb_hears. Each peer gets its own link
 * pair, whose ZTP end travels inside a CreatePeer message. Every read polls through wait_recv, so
 * a missing answer fails after PATIENCE instead of hanging. Tests end through stop, which must see
 * the idle answer to MoveToIdle before sending Quit and joining; the last two tests add a local
 * Redis server to watch statistics writes and publishes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_ztp/lib.hpp"
#include "support/log_capture.hpp"
#include "support/held_connection.hpp"
#include "support/redis_server.hpp"

namespace rift_ztp {
namespace {

using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::FromSPOIPCMessage;
using rift_foundation::ipc::link_pair;
using rift_foundation::ipc::MoveToIdle;
using rift_foundation::ipc::Node2ZTP;
using rift_foundation::ipc::Peer2Client;
using rift_foundation::ipc::Quit;
using rift_foundation::ipc::ZTP2Client;
using rift_foundation::ipc::ZTP2Node;
using rift_foundation::runtime::Receiver;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;
namespace redispublisher = rift_foundation::models::redispublisher;

// Waiting for another thread is the one place where these tests take real
// time; the limit only bounds a failure.
constexpr auto PATIENCE = 10s;

// Polls try_recv every millisecond instead of blocking, so the test thread never waits past
// PATIENCE; callers get nullopt both on timeout and once the sending side is gone, and treat
// either as nothing heard.
template <class T>
std::optional<T> wait_recv(Receiver<T>& rx) {
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < until) {
    auto m = rx.try_recv();
    if (m.ok()) return std::move(m).value();
    // A disconnected channel can deliver nothing more, so waiting out the rest of PATIENCE would
    // only slow the failure.
    if (m.error() == rift_foundation::RecvFailure::Disconnected) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// The levels of a best offer: derived, HAL, HAT (-1: absent).
std::vector<int> levels(const std::optional<FromZTPIPCMessage>& m) {
  // An absent message or one not meant for clients yields an empty vector, which never equals a
  // three-level expectation, so the comparison fails visibly.
  if (!m || !m->is<ZTP2Client>()) return {};
  const auto& o = m->get<ZTP2Client>()->get<ZTP2Client::ZTPOffersLevelsChanged>()->offer;
  // Turns each optional level into an int so a whole offer compares as one vector, e.g. derived 4
  // with no HAL or HAT becomes {4, -1, -1}.
  auto v = [](std::optional<uint16_t> l) { return l ? int(*l) : -1; };
  return {v(o.derived_level), v(o.hal), v(o.hat)};
}

// True only for a ZTP2Node message holding alternative A for peer id; an absent message, another
// kind or another peer gives false.
template <class A>
bool is_answer(const std::optional<FromZTPIPCMessage>& m, UniqueSystemID id) {
  if (!m || !m->is<ZTP2Node>()) return false;
  const auto* a = m->get<ZTP2Node>()->get<A>();
  return a && a->peer == id;
}

// Builds an offer from donor at the given level with a 60 second duration; the two flags are fixed
// as true and false and no test varies them.
ZTPUpdatedOffer offer(uint64_t donor, uint16_t level) { return ZTPUpdatedOffer{donor, level, 60s, true, false}; }

// A peer's side of its link to ZTP.
struct Peer {
  // Each Peer draws a fresh id, so peers in one test never collide.
  UniqueSystemID id = UniqueSystemID::next();
  // Optional so a test can destroy the whole end, or move its receiver out, to stand for a peer
  // that is gone.
  std::optional<ChannelPair<FromPeerIPCMessage, FromZTPIPCMessage>> end;

  // ASSERT_TRUE inside a void helper ends only this call on failure; the test itself carries on.
  void send(Peer2Client m) { ASSERT_TRUE(end->tx().send(FromPeerIPCMessage(std::move(m))).ok()); }
  std::optional<FromZTPIPCMessage> recv() { return wait_recv(end->rx()); }
};

// The ZTP thread with the node's, the LSDB's and SPO's ends of its channels.
struct ZtpThread : testing::Test {
  // Records at Debug level so tests can match the DEBG lines returned by bodies().
  rift_test::LogCapture capture{rift_foundation::runtime::Level::Debug};
  std::optional<ChannelPair<rift_foundation::ipc::FromLSDBIPCMessage, FromZTPIPCMessage>> lsdb;
  std::optional<ChannelPair<rift_foundation::ipc::FromNodeIPCMessage, FromZTPIPCMessage>> node;
  std::optional<ChannelPair<FromSPOIPCMessage, FromZTPIPCMessage>> spo;
  // Handed to ZTP through its options; the tests read it back to see what ZTP shared.
  std::shared_ptr<SharedZTPStatistics> statistics = std::make_shared<SharedZTPStatistics>();
  std::thread thread;
  // Filled by the ZTP thread with run's result; join reads it only after thread.join, which orders
  // the write before the read.
  std::optional<ZTP::Error> exit;

  void start(ZTP::Options options) {
    // Each link_pair yields ZTP's end first and the far end second; only the far ends stay in the
    // fixture.
    auto [l_ztp, l_far] = link_pair<FromZTPIPCMessage, rift_foundation::ipc::FromLSDBIPCMessage>().value();
    auto [n_ztp, n_far] = link_pair<FromZTPIPCMessage, rift_foundation::ipc::FromNodeIPCMessage>().value();
    auto [s_ztp, s_far] = link_pair<FromZTPIPCMessage, FromSPOIPCMessage>().value();
    lsdb.emplace(std::move(l_far));
    node.emplace(std::move(n_far));
    spo.emplace(std::move(s_far));
    // Overrides whatever statistics the caller set, so the fixture always holds the same object
    // ZTP updates.
    options.statistics = statistics;
    auto ztp = ZTP::create(capture.logger(), std::move(options), std::move(l_ztp), std::move(n_ztp),
                           std::move(s_ztp));
    ASSERT_TRUE(ztp.ok());
    // The thread captures this, so the fixture must outlive it; stop, join or TearDown joins it
    // before destruction.
    thread = std::thread([this, z = std::move(ztp).value()]() mutable { exit.emplace(std::move(z).run()); });
  }
  void start_plain(std::optional<uint16_t> level = std::nullopt, bool print = false) {
    // Passes the name "ztp-test", no Redis connection, the given configured level and the print
    // flag.
    start(ZTP::Options{"ztp-test", nullptr, std::nullopt, level, std::nullopt, print});
  }

  void tell(rift_foundation::ipc::FromNodeIPCMessage m) { ASSERT_TRUE(node->tx().send(std::move(m)).ok()); }
  // The node's next answer; the best offers the node also hears are passed over.
  std::optional<FromZTPIPCMessage> node_hears() {
    // Client best-offer messages are skipped, so the caller gets the first message of any other
    // kind, or nullopt.
    for (;;) {
      auto m = wait_recv(node->rx());
      if (!m || !m->is<ZTP2Client>()) return m;
    }
  }
  std::optional<FromZTPIPCMessage> lsdb_hears() { return wait_recv(lsdb->rx()); }

  Peer create_peer(bool reachable = true) {
    Peer p;
    // ztp_side goes to ZTP inside CreatePeer; the test keeps peer_side as the peer.
    auto [ztp_side, peer_side] = link_pair<FromZTPIPCMessage, FromPeerIPCMessage>().value();
    p.end.emplace(std::move(peer_side));
    if (!reachable) {
      // The moved-out receiver dies at the end of this block, so the peer's receiving side is
      // closed before ZTP ever learns of the peer.
      auto gone = std::move(p.end->rx());
    }
    tell(Node2ZTP(Node2ZTP::CreatePeer{"if-1", p.id, std::move(ztp_side)}));
    return p;
  }

  // The thread answers the node, so it still runs.
  void expect_alive() {
    // A fresh id that was never registered; the expected PeerIdle2Node answer proves the message
    // loop handled it.
    const auto unknown = UniqueSystemID::next();
    tell(Node2ZTP(Node2ZTP::MovePeerToIdle{unknown}));
    EXPECT_TRUE(is_answer<ZTP2Node::PeerIdle2Node>(node_hears(), unknown));
  }

  ZTP::Error stop() {
    // MoveToIdle must be acknowledged before Quit; the test expects the idle answer as the node's
    // next message.
    tell(MoveToIdle{});
    auto idle = node_hears();
    EXPECT_TRUE(idle && FromZTPIPCMessage::is_idle2node(*idle));
    tell(Quit{});
    return join();
  }
  ZTP::Error join() {
    // Waits for run to return, then hands back the error it stored.
    thread.join();
    return std::move(*exit);
  }
  void TearDown() override {
    if (thread.joinable()) {
      // Drops the node's end before joining a thread that a failed test left running.
      node.reset();
      thread.join();
    }
  }
};

TEST_F(ZtpThread, ANewPeerHearsTheBestOfferBeforeTheNodeHearsOfIt) {
  start_plain(4);
  // With level 4 configured, the first offer the LSDB hears is derived 4 with no HAL or HAT.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{4, -1, -1}));
  Peer p = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), p.id));
  // try_recv does not wait: once the node has heard PeerCreated2Node, the peer's first offer must
  // already be queued.
  auto first = p.end->rx().try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(levels(std::move(first).value()), (std::vector<int>{4, -1, -1}));
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
}

TEST_F(ZtpThread, OffersTravelFromPeersAndQuitPeerTakesThemBack) {
  start_plain();
  Peer p = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), p.id));
  EXPECT_EQ(levels(p.recv()), (std::vector<int>{-1, -1, -1}));

  // Adjacency notices change nothing: the first thing the LSDB hears is
  // the offer that follows them.
  const auto neighbor = rift_foundation::routes::AsyncObjectRef<rift_foundation::interface::Neighbor>::create(
      rift_foundation::interface::Neighbor{UniqueSystemID::next(), 77, {}});
  p.send(Peer2Client::PeerUp{neighbor.downgrade(), std::nullopt});
  p.send(Peer2Client::PeerRemoteChanged{neighbor.downgrade()});
  p.send(Peer2Client::PeerOffersLevel{offer(77, 3)});
  // A single offer at level 3 sets HAL and HAT to 3, and the derived level the test expects is one
  // below, 2.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{2, 3, 3}));
  EXPECT_EQ(levels(p.recv()), (std::vector<int>{2, 3, 3}));

  tell(Node2ZTP(Node2ZTP::QuitPeer{p.id}));
  // After QuitPeer the only offer is gone and no level is configured, so every level is absent.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr(fmt::format("DEBG received QuitPeer {}", p.id))));
}

TEST_F(ZtpThread, PeerDownWithdrawsItsOffer) {
  start_plain();
  Peer p = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), p.id));
  p.send(Peer2Client::PeerOffersLevel{offer(77, 5)});
  // Offer 5 gives HAL and HAT 5 and derived 4, following the same one-below pattern.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{4, 5, 5}));
  p.send(Peer2Client::PeerDown{});
  // PeerDown alone, without QuitPeer, withdraws the offer back to all absent.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
}

TEST_F(ZtpThread, MovePeerToIdleIsAnsweredEvenForAPeerNeverSeen) {
  start_plain();
  expect_alive();
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
}

TEST_F(ZtpThread, AnIdlePeerWhoseThreadEndedIsDeregisteredUnread) {
  start_plain();
  Peer p = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), p.id));
  tell(Node2ZTP(Node2ZTP::MovePeerToIdle{p.id}));
  EXPECT_TRUE(is_answer<ZTP2Node::PeerIdle2Node>(node_hears(), p.id));

  // The offer is sent, then the peer's end is destroyed while the peer is idle, so ZTP finds a
  // closed link on reading.
  p.send(Peer2Client::PeerOffersLevel{offer(77, 3)});
  p.end.reset();
  expect_alive();
  // The offer was never read: the next best offer is the configured one.
  tell(Node2ZTP(Node2ZTP::LevelReConfigured{5}));
  // Only the configured 5 shows, so the level 3 offer sent before the end closed was never
  // counted.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{5, -1, -1}));
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr("DEBG idle peer receiving, deregistering")));
}

// A quitted peer is let go at once, not when the thread ends: its links
// with ZTP close, and a message it sent just before is dropped quietly.
TEST_F(ZtpThread, QuitPeerClosesThePeersLinks) {
  start_plain();
  Peer p = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), p.id));
  tell(Node2ZTP(Node2ZTP::MovePeerToIdle{p.id}));
  EXPECT_TRUE(is_answer<ZTP2Node::PeerIdle2Node>(node_hears(), p.id));
  p.send(Peer2Client::PeerDown{});
  tell(Node2ZTP(Node2ZTP::QuitPeer{p.id}));
  bool closed = false;
  // Up to 2000 tries 10 ms apart; a send fails only once ZTP has dropped its receiving end of this
  // peer's link.
  for (int i = 0; i < 2000 && !closed; ++i) {
    closed = !p.end->tx().send(FromPeerIPCMessage(Peer2Client(Peer2Client::PeerDown{}))).ok();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  expect_alive();
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
  EXPECT_THAT(capture.bodies(), Not(Contains(HasSubstr("unexpected sender token"))));
}

TEST_F(ZtpThread, AfterMoveToIdleOffersAreDrainedAndQuitEndsNormally) {
  // The print flag makes ZTP write its statistics to stdout, which the test captures for checking.
  testing::internal::CaptureStdout();
  start_plain(std::nullopt, true);
  Peer p = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), p.id));
  tell(MoveToIdle{});
  auto idle = node_hears();
  EXPECT_TRUE(idle && FromZTPIPCMessage::is_idle2node(*idle));
  // Sent after the idle answer, so neither this offer nor the reconfiguration may reach the LSDB.
  p.send(Peer2Client::PeerOffersLevel{offer(77, 3)});
  tell(Node2ZTP(Node2ZTP::LevelReConfigured{5}));
  tell(Quit{});
  EXPECT_EQ(join().kind(), ZTP::Error::NormalExit);
  const std::string printed = testing::internal::GetCapturedStdout();

  // Nothing queued for the LSDB confirms that messages after idle were drained without producing
  // offers.
  EXPECT_FALSE(lsdb->rx().try_recv().ok());
  EXPECT_THAT(printed, HasSubstr("ZTP stats for ztp-test\nZTPStatistics { current_level: None"));
  // Without Redis the shared statistics are left alone.
  EXPECT_EQ(statistics->read(), ZTPStatistics{});
}

TEST_F(ZtpThread, APeerThatCannotHearIsMarkedDownAndTheOthersStillHear) {
  start_plain();
  Peer a = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), a.id));
  Peer b = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), b.id));
  EXPECT_EQ(levels(b.recv()), (std::vector<int>{-1, -1, -1}));

  { auto gone = std::move(a.end->rx()); }
  tell(Node2ZTP(Node2ZTP::LevelReConfigured{6}));
  // The reconfiguration still reaches the LSDB and b even though sending to a fails.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{6, -1, -1}));
  EXPECT_EQ(levels(b.recv()), (std::vector<int>{6, -1, -1}));
  expect_alive();

  // A new peer that cannot hear is answered for but not taken on.
  Peer c = create_peer(false);
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), c.id));
  expect_alive();
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr("ERRO cannot send best offer, marking client down: "
                                                   "UpdateSendError(\"PEER: Send Error Disconnected\")")));
}

TEST_F(ZtpThread, StrayMessagesAreDroppedAndTheSPOEndingIsAnOrdinaryDisconnection) {
  start_plain();
  Peer p = create_peer();
  EXPECT_TRUE(is_answer<ZTP2Node::PeerCreated2Node>(node_hears(), p.id));
  // SPOUp, an LSDB end-of-TIEs notice and an Idle2Node from a peer are each unexpected; the test
  // expects each to be logged and dropped.
  ASSERT_TRUE(spo->tx().send(FromSPOIPCMessage::SPOUp{rift_foundation::ties::TIEFilter({})}).ok());
  ASSERT_TRUE(lsdb->tx().send(rift_foundation::ipc::LSDB2Client(rift_foundation::ipc::LSDB2Client::TIEsEOF{})).ok());
  ASSERT_TRUE(p.end->tx().send(rift_foundation::ipc::Idle2Node{}).ok());
  p.send(Peer2Client::PeerOffersLevel{offer(77, 3)});
  // A genuine offer after the stray messages is still handled, showing they did not stop the loop.
  EXPECT_EQ(levels(lsdb_hears()), (std::vector<int>{2, 3, 3}));
  expect_alive();
  const auto lines = capture.bodies();
  EXPECT_THAT(lines, Contains(HasSubstr("CRIT unexpected event from SPO")));
  EXPECT_THAT(lines, Contains(HasSubstr("ERRO unexpected message from LSDB LSDB2Client(TIEsEOF)")));
  EXPECT_THAT(lines, Contains(HasSubstr("CRIT unexpected message Idle2Node")));

  // Closing SPO's end makes run return ChannelRecvError rather than a normal exit.
  spo.reset();
  EXPECT_EQ(join().kind(), ZTP::Error::ChannelRecvError);
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr("disconnected")));
}

// ---- statistics in Redis -------------------------------------------------------


// Writes touching the statistics key, and publishes, in order.
std::vector<std::string> statistics_traffic(const std::vector<rift_test::Command>& commands, const std::string& key) {
  // Keeps PUBLISH commands with channel and message, maps any other command whose first argument
  // starts with key to "write", and ignores the rest.
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (c.empty()) continue;
    if (c[0] == "PUBLISH" || c[0] == "publish") {
      out.push_back("PUBLISH " + c[1] + " " + c[2]);
    } else if (c.size() > 1 && c[1].rfind(key, 0) == 0) {
      out.push_back("write");
    }
  }
  // Consecutive writes form one record's write.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST_F(ZtpThread, StatisticsAreWrittenAndPublishedOnlyWhenTheyChange) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  auto writer = server.connect();
  ASSERT_TRUE(writer.ok());
  rift_test::RedisMonitor monitor(server.port());
  ASSERT_TRUE(monitor.ok());
  const std::string key = "7#ZEROCONFIGSTATS";
  const std::string channel = "7#STATSZEROCONFIGSTATS:PUBLISHER";
  rift_test::RedisSubscriber subscriber(server.port(), channel, PATIENCE);

  start(ZTP::Options{"ztp-test", redispublisher::share_connection(std::move(conn).value()).value(), std::nullopt, 4,
                     std::nullopt, false});
  // The first publication carries the key itself as its message.
  EXPECT_EQ(subscriber.next_message(), key);
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), key),
            (std::vector<std::string>{"write", "PUBLISH " + channel + " " + key}));

  // Two passes without a change write nothing.
  std::this_thread::sleep_for(2500ms);
  // With no level change in between, the monitor sees no write and no publish.
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), key), std::vector<std::string>{});

  tell(Node2ZTP(Node2ZTP::LevelReConfigured{5}));
  // Reconfiguring to 5 is a change, so one more write and publish follow.
  EXPECT_EQ(subscriber.next_message(), key);
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), key),
            (std::vector<std::string>{"write", "PUBLISH " + channel + " " + key}));
  // The shared copy follows the publication.
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  ZTPStatistics shared;
  // Polls until the shared copy reports two level changes, the configured 4 and then 5, or
  // PATIENCE runs out.
  while (std::chrono::steady_clock::now() < until) {
    shared = statistics->read();
    if (shared.level_changes == 2) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(shared.current_level, std::optional<int16_t>(5));
  EXPECT_EQ(shared.level_changes, 2);
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
  EXPECT_THAT(capture.bodies(), Contains(HasSubstr("DEBG ZTP statistics publishing on " + channel)));
  // No error lines at all are expected during a run with a working Redis connection.
  EXPECT_THAT(capture.bodies(), Not(Contains(HasSubstr("ERRO"))));
}

// ZTP's statistics pass while the node's connection is held by another of
// its threads: ZTP goes on answering; its figures are written once the
// connection is free.
TEST_F(ZtpThread, ABusyConnectionHoldsUpNothingAndTheFiguresFollow) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  const std::string key = "7#ZEROCONFIGSTATS";
  const std::string channel = "7#STATSZEROCONFIGSTATS:PUBLISHER";
  rift_test::RedisSubscriber subscriber(server.port(), channel, PATIENCE);
  const auto connection = redispublisher::share_connection(std::move(conn).value()).value();

  // Holds the shared connection from the test thread before ZTP starts, so ZTP's first statistics
  // pass finds it busy.
  rift_test::HeldConnection held(connection);
  start(ZTP::Options{"ztp-test", connection, std::nullopt, 4, std::nullopt, false});
  // The first pass hands its figures over while the connection is held;
  // what follows is answered all the same.
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  // Polls until the connection reports at least one hand-over of figures, bounded by PATIENCE.
  while (connection->handed_over() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(connection->handed_over(), 1u) << "no statistics pass handed its figures over";
  // Two answers while the connection is still held show the statistics pass did not block the
  // message loop.
  expect_alive();
  expect_alive();
  held.release();
  // Once released, the held-back figures are published and the subscriber hears the key.
  EXPECT_EQ(subscriber.next_message(), key);
  EXPECT_EQ(stop().kind(), ZTP::Error::NormalExit);
}

}  // namespace
}  // namespace rift_ztp
