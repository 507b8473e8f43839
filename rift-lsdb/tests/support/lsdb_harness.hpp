// Stands in for the node around one LSDB: holds the far end of every link
// (node, ZTP, FRE, SPO, SPF, persistence and each peer), an injectable clock
// and a log capture, and drives the LSDB batch by batch on the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/routes.hpp"
#include "rift_lsdb/lib.hpp"
#include "support/log_capture.hpp"

namespace rift_test {

namespace lsdb_h {
namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::interface::Neighbor;
using rift_foundation::routes::AsyncObjectRef;
}  // namespace lsdb_h

// A monotonic clock that moves only when told to; any thread may read it.
class ManualClock {
 public:
  // base_ is fixed at construction; every reading is base_ plus the accumulated offset.
  ManualClock() : base_(std::chrono::steady_clock::now()) {}
  rift_foundation::ties::Instant now() const { return base_ + std::chrono::nanoseconds(offset_->load()); }
  void advance(std::chrono::nanoseconds d) { offset_->fetch_add(d.count()); }
  // Copies base_ and the shared offset pointer, so the callable stays valid after the ManualClock
  // is gone and still sees later advance calls.
  std::function<rift_foundation::ties::Instant()> function() const {
    return [base = base_, offset = offset_] { return base + std::chrono::nanoseconds(offset->load()); };
  }

 private:
  rift_foundation::ties::Instant base_;
  // Shared so that the clock and every callable made by function() read one offset.
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
};

template <class A, class B>
rift_foundation::ipc::LinkPair<A, B> make_link(std::string aname, std::string bname) {
  auto link = rift_foundation::ipc::link_pair<A, B>(std::move(aname), std::move(bname));
  if (!link.ok()) throw std::runtime_error("cannot create channel");
  return std::move(link).value();
}

// Everything a receiver holds right now.
template <class T>
std::vector<T> drain(rift_foundation::runtime::Receiver<T>& rx) {
  std::vector<T> out;
  // Never waits: it stops at the first failed try_recv, so an empty receiver gives an empty
  // vector.
  for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) out.push_back(std::move(m).value());
  return out;
}

// The next message within the time given, waiting on a poll of its own.
template <class T>
std::optional<T> recv_within(rift_foundation::runtime::Receiver<T>& rx, std::chrono::milliseconds timeout) {
  namespace rt = rift_foundation::runtime;
  // A fresh poll on each call, registered level-triggered, so a message that is already queued
  // wakes it at once.
  auto poll = rt::Poll::create();
  if (!poll.ok()) return std::nullopt;
  if (!poll.value().register_(rx, rt::Token{1}, rt::Interest::read(), rt::PollOpt::level_triggered()).ok()) {
    return std::nullopt;
  }
  rt::Events events(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checks the queue before every poll, so queued messages return without waiting; the poll's
    // own result is ignored and the deadline is checked again.
    if (auto m = rx.try_recv(); m.ok()) return std::move(m).value();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is truncated to milliseconds, so less than 1 ms left counts as expired.
    if (left.count() <= 0) return std::nullopt;
    (void)poll.value().poll(events, left);
  }
}

// The TIE lists of the TIEsChanged messages among LSDB messages, and
// whether TIEsEOF came, in order: one entry per message, -1 for TIEsEOF.
inline std::vector<int> notice_sizes(const std::vector<rift_foundation::ipc::FromLSDBIPCMessage>& messages) {
  // For example, [TIEsChanged with 3 TIEs, a message that is not LSDB2Client, TIEsEOF] gives {3,
  // -1}.
  std::vector<int> out;
  for (const auto& m : messages) {
    const auto* client = m.get<rift_foundation::ipc::LSDB2Client>();
    if (!client) continue;
    if (const auto* changed = client->get<rift_foundation::ipc::LSDB2Client::TIEsChanged>()) {
      out.push_back(static_cast<int>(changed->ties.size()));
    } else if (client->is<rift_foundation::ipc::LSDB2Client::TIEsEOF>()) {
      out.push_back(-1);
    }
  }
  return out;
}

// Joins the TIE lists of all TIEsChanged messages in order, keeping duplicates and skipping every
// other message.
inline std::vector<rift_foundation::ties::TIEWeakAsyncRef> changed_ties(
    const std::vector<rift_foundation::ipc::FromLSDBIPCMessage>& messages) {
  std::vector<rift_foundation::ties::TIEWeakAsyncRef> out;
  for (const auto& m : messages) {
    const auto* client = m.get<rift_foundation::ipc::LSDB2Client>();
    if (!client) continue;
    if (const auto* changed = client->get<rift_foundation::ipc::LSDB2Client::TIEsChanged>()) {
      out.insert(out.end(), changed->ties.begin(), changed->ties.end());
    }
  }
  return out;
}

inline rift_foundation::models::encoding::TIEElement node_element(int16_t level) {
  // A node element with only its level set.
  rift_foundation::models::encoding::NodeTIEElement node;
  node.level = level;
  return rift_foundation::models::encoding::TIEElement::node(std::move(node));
}

inline rift_foundation::models::encoding::TIEElement prefix_element(int32_t address, int32_t metric = 1) {
  namespace enc = rift_foundation::models::encoding;
  enc::PrefixTIEElement prefixes;
  // A single IPv4 /24 prefix at the given address, with the given metric.
  prefixes.prefixes[enc::IPPrefixType::v4(address, 24)] = enc::PrefixAttributes{metric};
  return enc::TIEElement::prefixes(std::move(prefixes));
}

// The peer's side of one LSDB link; PeerUp hands over a weak reference downgraded from the shared
// neighbour object.
struct HarnessPeer {
  lsdb_h::UniqueSystemID id;
  rift_foundation::ipc::ChannelPair<rift_foundation::ipc::FromPeerIPCMessage, rift_foundation::ipc::FromLSDBIPCMessage>
      link;
  lsdb_h::AsyncObjectRef<lsdb_h::Neighbor> neighbor;

  // A failed send fails the test but returns only from send; the caller keeps running.
  void send(rift_foundation::ipc::FromPeerIPCMessage m) const { ASSERT_TRUE(link.tx().send(std::move(m)).ok()); }
  void up(std::optional<rift_foundation::ties::TIEFilter> filter = std::nullopt) const {
    send(rift_foundation::ipc::Peer2Client{rift_foundation::ipc::Peer2Client::PeerUp{neighbor.downgrade(), filter}});
  }
  void down() const { send(rift_foundation::ipc::Peer2Client{rift_foundation::ipc::Peer2Client::PeerDown{}}); }
  void suggest(rift_foundation::ties::SuggestedNewTIE tie) const {
    send(rift_foundation::ipc::Peer2LSDB{rift_foundation::ipc::Peer2LSDB::TIEChangeSuggestion{std::move(tie)}});
  }
  void bump(rift_foundation::ties::TIEKey key) const {
    send(rift_foundation::ipc::Peer2LSDB{rift_foundation::ipc::Peer2LSDB::TIESuggestSeqNrBump{key}});
  }
  // Takes what the LSDB has sent so far, without waiting.
  std::vector<rift_foundation::ipc::FromLSDBIPCMessage> received() { return drain(link.rx()); }
};

// The far ends are optionals because they exist only once the constructor body has made the links.
// lsdb is declared last, so it is destroyed before the far ends, the clock and the log capture.
class LSDBHarness {
 public:
  using FromLSDB = rift_foundation::ipc::FromLSDBIPCMessage;
  template <class T>
  using FarEnd = rift_foundation::ipc::ChannelPair<T, FromLSDB>;

  struct Options {
    uint64_t systemid = 1;
    bool dump_on_quit = false;
    // When manual_clock is false, env.monotonic keeps whatever default LSDBEnvironment has.
    bool manual_clock = true;
    rift_foundation::runtime::Level level = rift_foundation::runtime::Level::Debug;
  };

  LSDBHarness() : LSDBHarness(Options{}) {}
  explicit LSDBHarness(Options o) : options_(o), logs(o.level) {
    using namespace rift_foundation::ipc;
    // Each pair's first end goes to the LSDB in LSDBLinks, in the order node, ZTP, FRE, SPO, SPF,
    // Redis; the harness keeps each second end.
    auto n = make_link<FromLSDB, FromNodeIPCMessage>("LSDB", "NODE");
    auto z = make_link<FromLSDB, FromZTPIPCMessage>("LSDB", "ZTP");
    auto f = make_link<FromLSDB, FromFREIPCMessage>("LSDB", "FRE");
    auto so = make_link<FromLSDB, FromSPOIPCMessage>("LSDB", "SOUTHBOUND_PREFIX_GENERATION");
    auto sf = make_link<FromLSDB, FromSPFIPCMessage>("LSDB", "SPF");
    auto r = make_link<FromLSDB, FromLSDBOnRedisIPCMessage>("LSDB", "LSDB_ON_REDIS");
    node.emplace(std::move(n.second));
    ztp.emplace(std::move(z.second));
    fre.emplace(std::move(f.second));
    spo.emplace(std::move(so.second));
    spf.emplace(std::move(sf.second));
    redis.emplace(std::move(r.second));
    rift_lsdb::LSDBEnvironment env;
    if (o.manual_clock) env.monotonic = clock.function();
    // The lambda holds the shared string, so text the LSDB dumps can be read through dumped.
    env.dump = [out = dumped](std::string_view text) { out->append(text); };
    lsdb.emplace(rift_lsdb::LSDB::create(logs.logger(), "node1", o.systemid, stats,
                                         rift_lsdb::LSDBLinks{std::move(n.first), std::move(z.first),
                                                              std::move(f.first), std::move(so.first),
                                                              std::move(sf.first), std::move(r.first)},
                                         o.dump_on_quit, std::move(env))
                     .value());
  }

  // Starts the loop; a start that ends the thread fails the test.
  void start() {
    // Any value in the returned optional means the loop has stopped.
    auto exit = lsdb->start();
    ASSERT_FALSE(exit.has_value());
  }
  // One batch; the loop must go on.
  void batch() {
    auto exit = lsdb->run_batch();
    // exit->result.debug() is evaluated only when the assertion fails, that is, only when exit
    // holds a value.
    ASSERT_FALSE(exit.has_value()) << exit->result.debug();
  }
  void batches(int n) {
    for (int i = 0; i < n; ++i) batch();
  }

  void to_lsdb(rift_foundation::ipc::FromNodeIPCMessage m) { ASSERT_TRUE(node->tx().send(std::move(m)).ok()); }

  // Creates a peer whose neighbour has the given system id and level; the
  // batch that serves CreatePeer is run, and its PeerCreated2Node taken.
  HarnessPeer create_peer(std::string name, uint64_t neighbor_systemid, std::optional<uint16_t> level = 1,
                          std::optional<uint32_t> remote_linkid = std::nullopt, uint32_t local_linkid = 0) {
    auto peer = make_peer(std::move(name), neighbor_systemid, level, remote_linkid, local_linkid);
    // Exactly one batch runs; the drain also takes anything queued earlier on the node link, and
    // all of it counts toward the expected single message.
    batch();
    auto created = drain(node->rx());
    EXPECT_EQ(created.size(), 1u);
    return peer;
  }

  // Only sends CreatePeer.
  HarnessPeer make_peer(std::string name, uint64_t neighbor_systemid, std::optional<uint16_t> level = 1,
                        std::optional<uint32_t> remote_linkid = std::nullopt, uint32_t local_linkid = 0) {
    using namespace rift_foundation::ipc;
    // A fresh id on each call; the same id goes into CreatePeer and into the Neighbor, so the two
    // match.
    auto id = lsdb_h::UniqueSystemID::next();
    auto link = make_link<FromLSDB, FromPeerIPCMessage>("LSDB", name);
    lsdb_h::Neighbor neighbor{.id = id, .flood_address = {}};
    neighbor.systemid = neighbor_systemid;
    neighbor.level = level;
    neighbor.cost = 1;
    neighbor.bandwidth = 100;
    neighbor.remote_linkid = remote_linkid;
    neighbor.local_linkid = local_linkid;
    // The LSDB gets the first end of the peer link; the returned HarnessPeer keeps the second.
    to_lsdb(Node2LSDB{Node2LSDB::CreatePeer{name, id, std::move(link.first)}});
    return HarnessPeer{id, std::move(link.second), lsdb_h::AsyncObjectRef<lsdb_h::Neighbor>::create(neighbor)};
  }

  void offer_level(std::optional<uint16_t> level) {
    using namespace rift_foundation::ipc;
    ZTPBestOffer offer;
    // Only derived_level is set; a nullopt level is sent as is.
    offer.derived_level = level;
    ASSERT_TRUE(ztp->tx().send(ZTP2Client{ZTP2Client::ZTPOffersLevelsChanged{offer}}).ok());
  }

  rift_foundation::ties::SuggestedNewTIE tie(rift_foundation::ties::CompassDirection dir, uint64_t originator,
                                             lsdb_h::enc::TIETypeType type, uint32_t nr, uint32_t seq,
                                             uint32_t lifetime = 600) const {
    // The key's lifetime is taken against the harness clock's current time, so advancing a manual
    // clock ages the TIE.
    auto key = rift_foundation::ties::TIEKeyWithLifetime::make(dir, originator, type, nr, seq, lifetime, clock.now());
    // A node type gets a level-1 node element; any other type gets the single prefix element.
    auto element = type == lsdb_h::enc::TIETypeType::NODETIETYPE ? node_element(1) : prefix_element(0x0a000000);
    return std::move(rift_foundation::ties::SuggestedNewTIE::create(key, std::move(element))).value();
  }

  std::vector<std::string> log_bodies() const { return logs.bodies(); }
  bool logged(std::string_view text) const {
    // A substring match against each captured log body; the first hit returns true.
    for (const auto& line : logs.bodies()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Options options_;
  ManualClock clock;
  LogCapture logs;
  // Shared with the env.dump callback, which appends to this same string.
  std::shared_ptr<std::string> dumped = std::make_shared<std::string>();
  // The statistics handle given to the LSDB at creation, so the test can read the counters it
  // updates.
  rift_lsdb::DatabaseStatisticsHandle stats = std::make_shared<rift_lsdb::SharedDatabaseStatistics>();
  std::optional<FarEnd<rift_foundation::ipc::FromNodeIPCMessage>> node;
  std::optional<FarEnd<rift_foundation::ipc::FromZTPIPCMessage>> ztp;
  std::optional<FarEnd<rift_foundation::ipc::FromFREIPCMessage>> fre;
  std::optional<FarEnd<rift_foundation::ipc::FromSPOIPCMessage>> spo;
  std::optional<FarEnd<rift_foundation::ipc::FromSPFIPCMessage>> spf;
  std::optional<FarEnd<rift_foundation::ipc::FromLSDBOnRedisIPCMessage>> redis;
  std::optional<rift_lsdb::LSDB> lsdb;
};

}  // namespace rift_test
