// A real peer thread driven by the fake neighbour over loopback UDP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "support/fake_neighbor.hpp"
#include "support/peer_harness.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace fake_neighbor_threaded_test {

namespace {

using namespace std::chrono_literals;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::Idle2Node;
using rift_foundation::ipc::Peer2Client;
using rift_foundation::models::encoding::Neighbor;
using rift_test::client_of;
using rift_test::encode_lie;
using rift_test::FakeNeighbor;
using rift_test::is_client;
using rift_test::LieFields;
using rift_test::PeerHarness;
using rift_test::reflects;

constexpr int64_t NODE = 100;
constexpr int32_t NODE_LINK = 7;
constexpr int64_t FAKE = 200;
const Neighbor REFLECT{NODE, NODE_LINK};

bool peer_up(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerUp>(m); }
bool peer_down(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerDown>(m); }
bool remote_changed(const FromPeerIPCMessage& m) { return is_client<Peer2Client::PeerRemoteChanged>(m); }

// A peer thread at level `level` with the fake neighbour on its link.
struct Link {
  explicit Link(std::optional<uint16_t> level = 1, std::optional<uint16_t> hat = std::nullopt)
      : lie_rx(rift_test::free_udp_port()),
        lie_tx(rift_test::free_udp_port()),
        flood(rift_test::free_udp_port()),
        peer({.systemid = NODE, .local_link_id = NODE_LINK, .ports = {lie_rx, lie_tx, flood}}),
        fake(lie_tx, lie_rx) {
    peer.offer_level(level, hat);
    peer.start_interface();
  }

  // Waits for the node's next LIE; the index of the first one after `seen`.
  std::optional<FakeNeighbor::Received> next_lie(std::size_t seen, std::chrono::milliseconds limit = 3s) {
    return fake.next_after(seen, limit);
  }

  // First LIE, immediate reflecting answer, then three-way and PeerUp.
  void to_three_way(int16_t fake_level = 0) {
    ASSERT_TRUE(fake.ok());
    ASSERT_TRUE(next_lie(0).has_value());
    const auto seen = fake.count();
    const auto sent = FakeNeighbor::Clock::now();
    fake.send_lie({.level = fake_level});
    // A tick's LIE may cross ours; the answer is the first that reflects.
    std::optional<FakeNeighbor::Received> answer;
    fake.wait_for(
        [&](const std::vector<FakeNeighbor::Received>& r) {
          for (std::size_t i = seen; i < r.size(); ++i)
            if (reflects(r[i], FAKE)) {
              answer = r[i];
              return true;
            }
          return false;
        },
        3s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_LT(answer->at - sent, 800ms);
    fake.send_lie({.level = fake_level, .neighbor = REFLECT});
    auto up = peer.await_node(peer_up, 5s);
    ASSERT_TRUE(up.has_value());
    // The flooding port is open: nobody else can bind it.
    EXPECT_FALSE(rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(flood)).ok());
  }

  // The node's LIEs stop reflecting the fake (within the limit).
  bool stops_reflecting(std::chrono::milliseconds limit = 3s) {
    const auto seen = fake.count();
    return fake.wait_for(
        [&](const std::vector<FakeNeighbor::Received>& r) {
          for (std::size_t i = seen; i < r.size(); ++i)
            if (rift_test::lie_of(r[i]) && !reflects(r[i], FAKE)) return true;
          return false;
        },
        limit);
  }

  uint16_t lie_rx, lie_tx, flood;
  PeerHarness peer;
  FakeNeighbor fake;
};

}  // namespace

TEST(FakeNeighbor, DrivesThePeerThroughItsAdjacencyCases) {
  struct Case {
    std::string name;
    std::function<void(Link&)> run;
  };
  const Case cases[] = {
      {"a second system id leaves three-way",
       [](Link& l) {
         l.fake.send_lie({.sender = 300, .neighbor = REFLECT});
         EXPECT_TRUE(l.peer.await_node(peer_down, 3s).has_value());
         EXPECT_TRUE(l.stops_reflecting());
       }},
      {"a wrong reflection leaves three-way",
       [](Link& l) {
         l.fake.send_lie({.neighbor = Neighbor{NODE, 99}});
         EXPECT_TRUE(l.peer.await_node(peer_down, 3s).has_value());
         EXPECT_TRUE(l.stops_reflecting());
       }},
      {"the same level is a horizontal link",
       [](Link& l) {
         l.fake.send_lie({.level = 1, .neighbor = REFLECT});
         EXPECT_TRUE(l.peer.await_node(peer_down, 3s).has_value());
         EXPECT_FALSE(l.peer.lines_starting("WARN horizontal links not supported, received from 200").empty());
         EXPECT_TRUE(l.stops_reflecting());
       }},
      {"a level two apart still offers",
       [](Link& l) {
         l.fake.send_lie({.level = 3, .neighbor = REFLECT});
         EXPECT_TRUE(l.peer.await_node(peer_down, 3s).has_value());
         auto offer = l.peer.await_ztp(
             [](const FromPeerIPCMessage& m) {
               const auto* o = client_of<Peer2Client::PeerOffersLevel>(m);
               return o && o->offer.level == std::optional<uint16_t>(3);
             },
             3s);
         EXPECT_TRUE(offer.has_value());
       }},
      {"a changed flooding port keeps the adjacency",
       [](Link& l) {
         l.fake.send_lie({.flood_port = 7002, .neighbor = REFLECT});
         auto changed = l.peer.await_node(remote_changed, 3s);
         ASSERT_TRUE(changed.has_value());
         auto n = client_of<Peer2Client::PeerRemoteChanged>(changed->message)->neighbor.upgrade();
         ASSERT_TRUE(n.has_value());
         EXPECT_EQ(n->with([](const auto& r) { return r.flood_address.port; }), 7002);
         l.fake.send_lie({.flood_port = 7002, .neighbor = REFLECT});
         EXPECT_FALSE(l.peer.await_node(peer_down, 1500ms).has_value());
       }},
      {"a changed name keeps the adjacency",
       [](Link& l) {
         l.fake.send_lie({.neighbor = REFLECT, .name = "eth5"});
         EXPECT_TRUE(l.peer.await_node(remote_changed, 3s).has_value());
         l.fake.send_lie({.neighbor = REFLECT, .name = "eth5"});
         EXPECT_FALSE(l.peer.await_node(peer_down, 1500ms).has_value());
       }},
      {"a changed level leaves three-way",
       [](Link& l) {
         l.fake.send_lie({.level = 2, .neighbor = REFLECT});
         EXPECT_TRUE(l.peer.await_node(peer_down, 3s).has_value());
         EXPECT_TRUE(l.stops_reflecting());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.to_three_way();
    if (testing::Test::HasFatalFailure()) return;
    c.run(link);
    EXPECT_EQ(link.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
  }
}

TEST(FakeNeighbor, LeafWithRemoteBelowHatGoesOneWay) {
  Link link(0);
  link.to_three_way(1);
  if (HasFatalFailure()) return;
  link.peer.offer_level(0, 2);
  link.fake.send_lie({.level = 1, .neighbor = REFLECT});
  EXPECT_TRUE(link.peer.await_node(peer_down, 3s).has_value());
  EXPECT_TRUE(link.stops_reflecting());
}

TEST(FakeNeighbor, SilenceExpiresOnTheFourthTickWhateverElseArrives) {
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& own_lie)> noise;
    std::string error_line;  // the ERRO line each noise datagram gives, if any
  };
  const Case cases[] = {
      {"silence", nullptr, ""},
      {"garbage", [](const auto&) { return std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}; },
       "ERRO Thrift error on parsing LIEPacket"},
      {"major version 8", [](const auto&) { return encode_lie({.neighbor = REFLECT, .major_version = 8}); },
       "ERRO invalid LIE dropped: WrongMajorVersion(8) from 200"},
      {"sender 0", [](const auto&) { return encode_lie({.sender = 0, .neighbor = REFLECT}); },
       "ERRO invalid LIE dropped: IllegalSystemID from 0"},
      {"the node's own LIE", [](const auto& own) { return own; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.to_three_way();
    if (HasFatalFailure()) return;
    // L: a reflecting LIE sent right after one of the node's LIEs.
    auto tick = link.next_lie(link.fake.count());
    ASSERT_TRUE(tick.has_value());
    const auto own_lie = tick->bytes;
    const auto l_at = FakeNeighbor::Clock::now();
    link.fake.send_lie({.neighbor = REFLECT});
    const auto errors_before = link.peer.lines_starting("ERRO").size();
    std::size_t seen = link.fake.count();
    for (int n = 0; n < 3 && c.noise; ++n) {
      auto next = link.next_lie(seen);
      ASSERT_TRUE(next.has_value());
      seen = link.fake.count();
      link.fake.send(c.noise(own_lie));
    }
    ASSERT_TRUE(link.stops_reflecting(10s));
    // Group the node's LIEs after L into ticks (bursts).
    int burst = 0;
    int first_unreflecting_burst = 0;
    FakeNeighbor::Clock::time_point last{};
    for (const auto& r : link.fake.received()) {
      if (r.at < l_at || !rift_test::lie_of(r)) continue;
      if (burst == 0 || r.at - last > 500ms) ++burst;
      last = r.at;
      if (!reflects(r, FAKE)) {
        first_unreflecting_burst = burst;
        break;
      }
    }
    EXPECT_EQ(first_unreflecting_burst, 4);
    ASSERT_TRUE(link.peer.await_node(peer_down, 2s).has_value());
    EXPECT_FALSE(link.peer.await_node(peer_down, 1500ms).has_value());
    const auto errors = link.peer.lines_starting("ERRO");
    if (c.error_line.empty()) {
      EXPECT_EQ(errors.size(), errors_before);
    } else {
      EXPECT_EQ(errors.size(), errors_before + (c.noise ? 3 : 0));
      EXPECT_EQ(link.peer.lines_starting(c.error_line).size(), 3u);
    }
    EXPECT_EQ(link.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
  }
}

TEST(FakeNeighbor, IdleAnswerComesOnceAfterTheLastLie) {
  Link link;
  link.to_three_way();
  if (HasFatalFailure()) return;
  link.peer.send_node(rift_foundation::ipc::MoveToIdle{});
  ASSERT_TRUE(link.peer.await_node([](const FromPeerIPCMessage& m) { return m.is<Idle2Node>(); }, 5s).has_value());
  std::this_thread::sleep_for(300ms);
  const auto lies = link.fake.received();
  ASSERT_FALSE(lies.empty());
  // The stop's last LIE reflects nobody; nothing follows it.
  EXPECT_FALSE(reflects(lies.back(), FAKE));
  EXPECT_FALSE(link.next_lie(lies.size(), 1500ms).has_value());
  EXPECT_FALSE(link.peer.next_node(200ms).has_value());
  link.peer.send_node(rift_foundation::ipc::Quit{});
  EXPECT_EQ(link.peer.join().kind(), rift_peering::peer::PeerError::NormalExit);
}

// A flooding port another program holds, and a neighbour that answers each
// LIE at once, as one on loopback does: every flooding start fails. The
// adjacency is held down between the LIE ticks instead of being rebuilt
// within the round trip; the failure is one error line, no PeerUp goes out
// meanwhile, and once the port is free flooding starts, with one line.
TEST(FakeNeighbor, TakenFloodingPortHoldsTheAdjacencyDownBetweenTicks) {
  Link link;
  std::optional<rift_foundation::net::UdpSocket> squatter;
  {
    auto bound = rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(link.flood));
    ASSERT_TRUE(bound.ok());
    squatter.emplace(std::move(bound).value());
  }
  std::atomic<bool> answering{true};
  std::thread answerer([&] {
    std::size_t seen = 0;
    while (answering.load()) {
      if (!link.fake.next_after(seen, 50ms)) continue;
      seen += 1;
      link.fake.send_lie({.neighbor = REFLECT});
    }
  });
  const std::string failure =
      "ERRO cannot bind flood rx socket Address already in use (os error 98); flooding on if0 (port " +
      std::to_string(link.flood) + ") cannot start";
  const std::string dropped = "INFO adjacency on if0 down: Stop";
  auto wait_for_line = [&](const std::string& prefix, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (link.peer.lines_starting(prefix).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return !link.peer.lines_starting(prefix).empty();
  };
  EXPECT_TRUE(wait_for_line(failure, 20s));
  // Over a few ticks a few attempts at most, each an adjacency that went
  // down; a slow machine only makes fewer.
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3500ms);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const auto attempts = link.peer.lines_starting(dropped).size();
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, static_cast<std::size_t>(seconds.count()) + 2);
  EXPECT_EQ(link.peer.lines_starting("ERRO").size(), 1u);
  EXPECT_FALSE(link.peer.await_lsdb(peer_up, 100ms).has_value());
  EXPECT_FALSE(link.peer.await_node(peer_up, 100ms).has_value());

  squatter.reset();
  EXPECT_TRUE(link.peer.await_node(peer_up, 20s).has_value());
  EXPECT_TRUE(wait_for_line("INFO flooding on if0 started after ", 5s));
  EXPECT_EQ(link.peer.lines_starting("ERRO").size(), 1u);
  answering = false;
  answerer.join();
  EXPECT_EQ(link.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
}

// Every adjacency lost is one line at information level with its cause:
// the node stopping the interface (a link taken down from the console) and
// a neighbour gone silent past its hold time.
TEST(FakeNeighbor, ALostAdjacencyIsOneInformationLineWithItsCause) {
  struct Case {
    std::string name;
    std::function<void(Link&)> drop;
    std::string line;
  };
  const Case cases[] = {
      {"the interface stopped", [](Link& l) { l.peer.stop_interface(); }, "INFO adjacency on if0 down: Stop"},
      {"the neighbour silent", [](Link&) {}, "INFO adjacency on if0 down: HoldtimeExpired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.to_three_way();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(link.peer.lines_starting("INFO adjacency on ").empty());
    c.drop(link);
    ASSERT_TRUE(link.peer.await_node(peer_down, 10s).has_value());
    const auto lines = link.peer.lines_starting("INFO adjacency on ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line + ",", 0), 0u) << lines[0];
    EXPECT_EQ(link.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
  }
}

// Makes the next descriptor the process asks for refused, as it is once the
// process has used up its limit: the soft limit goes down to the lowest free
// descriptor number; it is restored on destruction.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    const int lowest = ::fcntl(STDERR_FILENO, F_DUPFD, 0);
    ok_ = ok_ && lowest >= 0;
    if (lowest >= 0) ::close(lowest);
    const rlimit lowered{static_cast<rlim_t>(lowest), saved_.rlim_max};
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Out of descriptors when three-way asks for the flooding sockets, the peer
// ends, once, with the system's error: building the adjacency anew would only
// fail again, a line each time. Its thread's report names the link and the
// limit: the peer's own lines are no error.
TEST(FakeNeighbor, NoDescriptorForFloodingEndsThePeerOnce) {
  Link link;
  ASSERT_TRUE(link.next_lie(0).has_value());
  link.fake.send_lie({});
  ASSERT_TRUE(link.next_lie(1).has_value());
  std::optional<rift_peering::peer::PeerError> ended;
  {
    NoDescriptorLeft exhausted;
    ASSERT_TRUE(exhausted.ok());
    link.fake.send_lie({.neighbor = REFLECT});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (link.peer.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!link.peer.running()) ended = link.peer.join();
  }
  ASSERT_TRUE(ended.has_value()) << "the peer runs on";
  EXPECT_EQ(ended->debug(), "IOError(Too many open files (os error 24))");
  EXPECT_EQ(link.peer.lines_starting("INFO cannot create flood tx socket: Too many open files").size(), 1u);
  EXPECT_EQ(link.peer.lines_starting("INFO finished with Too many open files").size(), 1u);
  EXPECT_TRUE(link.peer.lines_starting("ERRO").empty());
  EXPECT_FALSE(link.peer.await_node(peer_up, 100ms).has_value());
}

TEST(FakeNeighbor, SeededStreamOfRandomLiesNeverEndsTheThread) {
  Link link;
  ASSERT_TRUE(link.next_lie(0).has_value());
  std::mt19937 rng(1234);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto valid = encode_lie({.neighbor = REFLECT});
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> d;
    switch (pick(0, 2)) {
      case 0:
        d.resize(static_cast<std::size_t>(pick(0, 80)));
        for (auto& b : d) b = static_cast<uint8_t>(pick(0, 255));
        break;
      case 1: {
        LieFields s;
        const int64_t senders[] = {0, NODE, FAKE, 300, pick(1, 1 << 30)};
        s.sender = senders[pick(0, 4)];
        s.level = pick(0, 5) == 0 ? std::nullopt : std::optional<int16_t>(static_cast<int16_t>(pick(-2, 30)));
        s.holdtime = static_cast<int16_t>(pick(-5, 10));
        s.flood_port = static_cast<int16_t>(pick(-2, 3) == 0 ? 0 : pick(1, 32767));
        s.local_id = pick(0, 3) == 0 ? 99 : 9;
        if (pick(0, 1)) s.neighbor = Neighbor{pick(0, 1) ? NODE : 5, pick(0, 1) ? NODE_LINK : 3};
        if (pick(0, 3) == 0) s.name = fmt::format("n{}", pick(0, 3));
        if (pick(0, 3) == 0) s.not_a_ztp_offer = pick(0, 1) == 1;
        s.major_version = static_cast<int16_t>(pick(0, 9) == 0 ? 8 : 9);
        d = encode_lie(s);
        break;
      }
      default:
        d = valid;
        for (int k = pick(1, 4); k > 0; --k) d[static_cast<std::size_t>(pick(0, static_cast<int>(d.size()) - 1))] ^= static_cast<uint8_t>(pick(1, 255));
        break;
    }
    link.fake.send(d);
    if (i % 50 == 0) std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(500ms);
  const auto finished = link.peer.lines_starting("ERRO finished with");
  EXPECT_TRUE(link.peer.running()) << (finished.empty() ? std::string() : finished.front());
  EXPECT_EQ(link.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
}

TEST(FakeNeighbor, GarbageOnTheFloodingPortKeepsTheAdjacency) {
  Link link;
  link.to_three_way();
  if (HasFatalFailure()) return;
  auto sender = rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(0));
  ASSERT_TRUE(sender.ok());
  const std::vector<uint8_t> datagram{1, 2, 3, 4};
  for (int i = 0; i < 5; ++i)
    (void)sender->send_to(datagram, rift_foundation::net::SocketAddrV4::loopback(link.flood));
  link.fake.send_lie({.neighbor = REFLECT});
  EXPECT_FALSE(link.peer.await_node(peer_down, 1s).has_value());
  EXPECT_FALSE(link.peer.lines_starting("ERRO Thrift error on parsing RIFT packet").empty());
  EXPECT_TRUE(link.peer.running());
  EXPECT_EQ(link.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
}

// Flooding datagrams racing an adjacency-down: a LIE that takes the
// adjacency down in the middle of a burst of garbage LIEs and flooding
// datagrams. The thread takes the adjacency down once and goes on.
TEST(FakeNeighbor, FloodingDatagramsRacingTheAdjacencyDown) {
  Link link;
  link.to_three_way();
  if (HasFatalFailure()) return;
  auto sender = rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(0));
  ASSERT_TRUE(sender.ok());
  const std::vector<uint8_t> garbage{0xff, 0xfe};
  for (int i = 0; i < 2000; ++i) {
    if (i == 1000) link.fake.send_lie({.sender = 300, .neighbor = REFLECT});
    link.fake.send(garbage);
    (void)sender->send_to(garbage, rift_foundation::net::SocketAddrV4::loopback(link.flood));
  }
  EXPECT_TRUE(link.peer.await_node(peer_down, 5s).has_value());
  EXPECT_FALSE(link.peer.await_node(peer_down, 500ms).has_value());
  EXPECT_TRUE(link.peer.running());
  EXPECT_TRUE(link.peer.lines_starting("ERRO finished with").empty());
  EXPECT_EQ(link.peer.shut_down().kind(), rift_peering::peer::PeerError::NormalExit);
}

// Adjacency messages go to the LSDB, the node and ZTP in that order: with the
// node's end gone, PeerDown reaches the LSDB, the failed send to the node
// ends the thread, and ZTP is never told.
TEST(FakeNeighbor, AdjacencyMessagesGoToTheLSDBThenTheNodeThenZTP) {
  Link link;
  link.to_three_way();
  if (HasFatalFailure()) return;
  // Drop what came so far on the LSDB and ZTP ends.
  while (link.peer.next_lsdb(50ms)) {
  }
  while (link.peer.next_ztp(50ms)) {
  }
  link.peer.close_node_end();
  link.fake.send_lie({.sender = 300, .neighbor = REFLECT});
  EXPECT_TRUE(link.peer.await_lsdb(peer_down, 5s).has_value());
  EXPECT_EQ(link.peer.join().kind(), rift_peering::peer::PeerError::SendError);
  EXPECT_FALSE(link.peer.await_ztp(peer_down, 500ms).has_value());
  EXPECT_FALSE(link.peer.lines_starting("ERRO cannot send adjacency down notification").empty());
}

}  // namespace fake_neighbor_threaded_test
