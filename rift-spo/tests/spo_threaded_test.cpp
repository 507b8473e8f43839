/*
 * Runs the SPO thread against ends of its node, LSDB and ZTP channels held by the tests, and
 * checks what it sends, prints and logs. The fixture moves the created SPO into a std::thread, and
 * the result of run() lands in exit. stop() performs the two-phase shutdown: MoveToIdle, answered
 * by Idle2Node, then Quit. sync() plays the LSDB's part of the start, after which each trigger()
 * causes one computation. Later tests add a live Redis server, and finally a real LSDB fed by
 * simulated peers.
 */
#include "rift_spo/lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/dag_closure/tie_index.hpp"
#include "support/fabric_builder.hpp"
#include "support/log_capture.hpp"
#include "support/lsdb_harness.hpp"
#include "support/redis_server.hpp"

namespace rift_spo {
namespace {

using namespace rift_test::fabric;
using namespace std::chrono_literals;
using rift_foundation::ipc::link_pair;
using rift_foundation::ipc::to_debug_string;
using rift_foundation::runtime::Receiver;
using rift_test::recv_within;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
namespace ipc = rift_foundation::ipc;
namespace redispublisher = rift_foundation::models::redispublisher;

// Only a hung thread takes this long.
constexpr auto PATIENCE = 20s;

ties::TIEID south_node(uint64_t id) { return ties::TIEID(CompassDirection::South, id, ties::NODETIE, 0); }

// Two spines (1, 2) over leaves 10 and 11, the link from spine 2 to leaf 11
// missing; leaf 11 advertises a North prefix. The thread is spine 1.
FabricBuilder two_spines_one_link_missing() {
  FabricBuilder f;
  f.node(1, 1);
  f.node(2, 1);
  f.node(10, 0);
  // Leaf 11's single prefix at metric 5 is disaggregated by spine 1 at 6 alongside the two
  // defaults. That is why the transactions below carry diff 3.
  f.node(11, 0).north_prefixes = {{enc::IPPrefixType::v4(0x0a000b00, 24), 5}};
  f.link(10, 1);
  f.link(10, 2);
  f.link(11, 1);
  return f;
}

// What the LSDB got: "up", "start", "diff N", "end".
std::string kind(const FromSPOIPCMessage& m) {
  if (m.is<FromSPOIPCMessage::SPOUp>()) return "up";
  if (m.is<FromSPOIPCMessage::SouthPrefixesTransactionStart>()) return "start";
  if (m.is<FromSPOIPCMessage::SouthPrefixesTransactionEnd>()) return "end";
  if (const auto* d = m.get<FromSPOIPCMessage::SouthPrefixesDiff>()) return "diff " + std::to_string(d->deltas.len());
  return to_debug_string(m);
}

// The thread with the node's, the LSDB's and ZTP's ends of its channels.
class SpoThread : public ::testing::Test {
 protected:
  // Without lsdb_side, a fresh link pair serves as the LSDB channel and its far end is kept in
  // lsdb. The end-to-end test passes the harness's channel instead.
  void start(SPO::Options options, std::optional<SPO::LSDBChannel> lsdb_side = std::nullopt) {
    auto [n_spo, n_far] = link_pair<FromSPOIPCMessage, FromNodeIPCMessage>().value();
    auto [z_spo, z_far] = link_pair<FromSPOIPCMessage, FromZTPIPCMessage>().value();
    node.emplace(std::move(n_far));
    ztp.emplace(std::move(z_far));
    if (!lsdb_side) {
      auto [l_spo, l_far] = link_pair<FromSPOIPCMessage, FromLSDBIPCMessage>().value();
      lsdb.emplace(std::move(l_far));
      lsdb_side.emplace(std::move(l_spo));
    }
    auto spo = SPO::create(log.logger(), 1, std::move(options), std::move(n_spo), std::move(*lsdb_side),
                           std::move(z_spo));
    ASSERT_TRUE(spo.ok());
    // run() is rvalue-qualified, so the SPO is moved into a mutable lambda and consumed there. Its
    // exit Error is stored for join().
    thread = std::thread([this, s = std::move(spo).value()]() mutable { exit.emplace(std::move(s).run()); });
  }
  void start_plain(bool dump = false) { start(SPO::Options{"spo1", 1, nullptr, std::nullopt, dump}); }

  void tell_node(FromNodeIPCMessage m) { ASSERT_TRUE(node->tx().send(std::move(m)).ok()); }
  void tell_lsdb(ipc::LSDB2Client m) { ASSERT_TRUE(lsdb->tx().send(FromLSDBIPCMessage(std::move(m))).ok()); }
  std::optional<FromSPOIPCMessage> lsdb_hears(std::chrono::milliseconds within = PATIENCE) {
    return recv_within(lsdb->rx(), within);
  }
  // The LSDB's side of the start: SPOUp taken, the fabric's TIEs, TIEsEOF.
  void sync() {
    auto up = lsdb_hears();
    ASSERT_TRUE(up && up->is<FromSPOIPCMessage::SPOUp>());
    store = fabric.build();
    tell_lsdb(ipc::LSDB2Client::TIEsChanged{store.refs()});
    tell_lsdb(ipc::LSDB2Client::TIEsEOF{});
  }
  // The South node TIE of another originator announced again.
  void trigger(uint64_t id = 2) { tell_lsdb(ipc::LSDB2Client::TIEsChanged{{store.ref(south_node(id))}}); }
  // One whole transaction towards the LSDB.
  std::vector<std::string> transaction() {
    std::vector<std::string> out;
    // Reads until an end message or a timeout. A timeout returns the partial list, so a failed
    // comparison shows what did arrive.
    while (out.empty() || out.back() != "end") {
      auto m = lsdb_hears();
      if (!m) break;
      out.push_back(kind(*m));
    }
    return out;
  }
  void idle() {
    tell_node(ipc::MoveToIdle{});
    // In the first phase the thread must answer MoveToIdle with Idle2Node before Quit is sent.
    auto answer = recv_within(node->rx(), PATIENCE);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(FromSPOIPCMessage::is_idle2node(std::move(*answer)));
  }
  SPO::Error join() {
    thread.join();
    return std::move(*exit);
  }
  SPO::Error stop() {
    idle();
    tell_node(ipc::Quit{});
    return join();
  }
  bool logged(const std::string& text) const {
    auto lines = log.bodies();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  // For lines of another channel than the one a test waits on.
  bool logged_within(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!logged(text) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return logged(text);
  }
  void TearDown() override {
    if (thread.joinable()) {
      (void)node->tx().send(ipc::MoveToIdle{});
      (void)node->tx().send(ipc::Quit{});
      thread.join();
    }
  }

  rift_test::LogCapture log{rift_foundation::runtime::Level::Debug};
  FabricBuilder fabric = two_spines_one_link_missing();
  TIEStore store;
  std::optional<ChannelPair<FromNodeIPCMessage, FromSPOIPCMessage>> node;
  std::optional<ChannelPair<FromLSDBIPCMessage, FromSPOIPCMessage>> lsdb;
  std::optional<ChannelPair<FromZTPIPCMessage, FromSPOIPCMessage>> ztp;
  std::thread thread;
  std::optional<SPO::Error> exit;
};

TEST_F(SpoThread, AnnouncesItselfWithItsTIEFilter) {
  start_plain();
  auto up = lsdb_hears();
  ASSERT_TRUE(up.has_value());
  const auto* spo_up = up->get<FromSPOIPCMessage::SPOUp>();
  ASSERT_NE(spo_up, nullptr);
  using T = enc::TIETypeType;
  const std::vector<ties::TIEFilterEntry> expected = {
      {T::NODETIETYPE, CompassDirection::South},   {T::NODETIETYPE, CompassDirection::North},
      {T::PREFIXTIETYPE, CompassDirection::South}, {T::PREFIXTIETYPE, CompassDirection::North},
      {T::PGPREFIXTIETYPE, CompassDirection::North}};
  EXPECT_EQ(spo_up->filter.entries(), expected);
  // The thread logs its registration under the south prefix origination name before any TIEs
  // arrive.
  EXPECT_TRUE(logged("DEBG registering SOUTH_PREFIX_ORIGINATION on "));
  EXPECT_EQ(stop().kind(), SPO::Error::NormalExit);
}

TEST_F(SpoThread, MoveToIdleWithTheHoldDownArmedIdlesUntilQuit) {
  testing::internal::CaptureStdout();
  start_plain(true);
  sync();
  trigger();
  // Diff 3 is the two defaults plus leaf 11's prefix.
  EXPECT_EQ(transaction(), (std::vector<std::string>{"start", "diff 3", "end"}));
  idle();
  // Drained, never fed: a stopped machine would refuse them.
  trigger(10);
  tell_lsdb(ipc::LSDB2Client::TIEsEOF{});
  // Longer than the hold-down: a tick still armed would reach the machine.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(lsdb_hears(0ms).has_value());
  tell_node(ipc::Quit{});
  const auto result = join();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.kind(), SPO::Error::NormalExit) << result.debug();
  // The dump is printed first on stdout. It reflects the single computation: 1 run and 3 prefixes,
  // both in total and currently.
  EXPECT_EQ(printed.find("SPO stats for spo1\nSPOStatistics { runs: 1, deaggregated_prefixes_total: 3, "
                         "current_deaggregated_prefixes: 3, "),
            0u)
      << printed;
  EXPECT_TRUE(logged("DEBG received Move to Idle from node"));
  EXPECT_TRUE(logged("DEBG normal exit: idling until receiving quit"));
  EXPECT_FALSE(logged("ERRO"));
}

TEST_F(SpoThread, NoticesAndLevelsAreLoggedAndStrayMessagesDropped) {
  start_plain();
  sync();
  ipc::ZTPBestOffer offer;
  // An offer without a derived level is logged as None, then level 1. Each level change marks a
  // computation due.
  ASSERT_TRUE(ztp->tx().send(ipc::ZTP2Client{ipc::ZTP2Client::ZTPOffersLevelsChanged{offer}}).ok());
  offer.derived_level = 1;
  ASSERT_TRUE(ztp->tx().send(ipc::ZTP2Client{ipc::ZTP2Client::ZTPOffersLevelsChanged{offer}}).ok());
  // A ZTP2Node message, a Quit before MoveToIdle and an expiry are each logged as unexpected and
  // dropped, and the run goes on.
  ASSERT_TRUE(ztp->tx().send(ipc::ZTP2Node{ipc::ZTP2Node::Idle2Node{}}).ok());
  tell_node(ipc::Quit{});
  tell_lsdb(ipc::LSDB2Client::TIEsExpired{store.refs()});
  trigger();
  // The level marked a computation: the trigger found it due anyway.
  EXPECT_EQ(transaction(), (std::vector<std::string>{"start", "diff 3", "end"}));
  // Uses logged_within because the ZTP line may be logged after the LSDB transaction has been
  // read.
  EXPECT_TRUE(logged_within("CRIT unexpected message ZTP2Node(Idle2Node) from ZTP"));
  EXPECT_EQ(stop().kind(), SPO::Error::NormalExit);
  EXPECT_TRUE(logged("DEBG rcvd new level from ZTP None"));
  EXPECT_TRUE(logged("DEBG rcvd new level from ZTP Some(1)"));
  EXPECT_TRUE(logged("DEBG 9 tie change(s) from node"));
  EXPECT_TRUE(logged("DEBG received EOF from lsdb"));
  EXPECT_TRUE(logged("DEBG ready to sync from FSM"));
  EXPECT_TRUE(logged("CRIT unexpected message Quit from node"));
  EXPECT_TRUE(logged("CRIT unexpected message LSDB2Client(TIEsExpired("));
}

TEST_F(SpoThread, ALostLSDBEndsTheRunAndStillPrintsStatistics) {
  testing::internal::CaptureStdout();
  start_plain(true);
  ASSERT_TRUE(lsdb_hears().has_value());
  // Dropping the far end makes the thread's receive fail. The run ends with ChannelRecvError and,
  // because dump is set, still prints its statistics.
  lsdb.reset();
  const auto result = join();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.kind(), SPO::Error::ChannelRecvError) << result.debug();
  EXPECT_EQ(printed.find("SPO stats for spo1\nSPOStatistics { runs: 0,"), 0u) << printed;
  EXPECT_TRUE(logged("ERRO finished with ChannelRecvError"));
}

TEST_F(SpoThread, AFailedComputationStopsTheMachineAndEndsTheRun) {
  start_plain();
  auto up = lsdb_hears();
  ASSERT_TRUE(up.has_value());
  // A computation whose download cannot reach the LSDB.
  store = fabric.build();
  tell_lsdb(ipc::LSDB2Client::TIEsChanged{store.refs()});
  tell_lsdb(ipc::LSDB2Client::TIEsEOF{});
  // Replacing the receiver drops the one the thread sends to but keeps the channel it reads from.
  // TIEs still arrive, but the download's send fails.
  lsdb->rx() = std::move(rift_foundation::runtime::channel<FromSPOIPCMessage>().value().second);
  trigger();
  const auto result = join();
  EXPECT_EQ(result.kind(), SPO::Error::FSMError) << result.debug();
  EXPECT_EQ(result.debug(), "FSMError(\"spo1\", \"InternalError(DownloadPrefixes2LSDB, DownloadingPrefixes2LSDB, "
                            "CannotCommunicateWithEventLoop)\")");
  EXPECT_TRUE(logged("CRIT InternalError(DownloadPrefixes2LSDB, DownloadingPrefixes2LSDB, "
                     "CannotCommunicateWithEventLoop)"));
}

// ---- statistics in Redis -------------------------------------------------------

// Writes touching the statistics key, and publishes, in order; consecutive
// writes form one record's write.
std::vector<std::string> statistics_traffic(const std::vector<rift_test::Command>& commands, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (c.empty()) continue;
    // Both spellings of PUBLISH are accepted.
    if (c[0] == "PUBLISH" || c[0] == "publish") {
      out.push_back("PUBLISH " + c[1] + " " + c[2]);
    } else if (c.size() > 1 && c[1].rfind(key, 0) == 0) {
      out.push_back("write");
    }
  }
  // std::unique collapses runs of consecutive writes, so a record written with several commands
  // counts once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The key and channel are compared exactly, so they must match the names the publisher uses when
// redis_prefix is none.
const std::string KEY = "7#SOUTHPREFIXORIGSTATS";
const std::string CHANNEL = "7#STATSSOUTHPREFIXORIGSTATS:PUBLISHER";

TEST_F(SpoThread, StatisticsAreWrittenOnlyWhenTheyChangeAndAgainOnceRedisIsBack) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  auto writer = server.connect();
  ASSERT_TRUE(writer.ok());
  rift_test::RedisMonitor monitor(server.port());
  ASSERT_TRUE(monitor.ok());
  rift_test::RedisSubscriber subscriber(server.port(), CHANNEL, PATIENCE);
  ASSERT_TRUE(subscriber.ok());

  auto shared = redispublisher::share_connection(std::move(conn).value()).value();
  start(SPO::Options{"spo1", 1, shared, std::nullopt, false});
  // The first pass and the next two find the figures as they started.
  std::this_thread::sleep_for(2500ms);
  // Passes run at 10 ms and then every 1.1 s, that is at 10, 1110 and 2210 ms. Each one finds the
  // initial figures and writes nothing.
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), KEY), std::vector<std::string>{});

  sync();
  trigger();
  // The computation changes the figures, which leads to one record write followed by one publish
  // of the key on the channel.
  EXPECT_EQ(transaction().size(), 3u);
  EXPECT_EQ(subscriber.next_message(), KEY);
  EXPECT_EQ(statistics_traffic(monitor.take(*writer), KEY),
            (std::vector<std::string>{"write", "PUBLISH " + CHANNEL + " " + KEY}));

  // The server goes away: the next change fails to be written.
  server.stop();
  std::this_thread::sleep_for(300ms);
  // The table stays as it was: nothing goes to the LSDB, the figures change.
  trigger();
  ASSERT_TRUE(logged_within("ERRO writing spo1 statistics to redis failed: "));

  // A server is back behind the node's connection. The figures that failed
  // count as published; the next change is written and announced.
  rift_test::RedisServer back;
  ASSERT_TRUE(back.running());
  auto fresh = back.connect();
  ASSERT_TRUE(fresh.ok());
  auto back_writer = back.connect();
  ASSERT_TRUE(back_writer.ok());
  // The connection is replaced inside the shared handle, so the thread's next write goes to the
  // new server.
  shared->with([&](redispublisher::RedisConnection& c) { c = std::move(fresh).value(); });
  rift_test::RedisMonitor back_monitor(back.port());
  ASSERT_TRUE(back_monitor.ok());
  rift_test::RedisSubscriber back_subscriber(back.port(), CHANNEL, PATIENCE);
  ASSERT_TRUE(back_subscriber.ok());
  std::this_thread::sleep_for(2500ms);
  // The figures whose write failed already count as published, so unchanged passes write nothing
  // to the new server.
  EXPECT_EQ(statistics_traffic(back_monitor.take(*back_writer), KEY), std::vector<std::string>{});

  // Leaf 10's South node TIE comes from another originator, so it triggers a computation and
  // changes the figures.
  trigger(10);
  EXPECT_EQ(back_subscriber.next_message(), KEY);
  EXPECT_EQ(statistics_traffic(back_monitor.take(*back_writer), KEY),
            (std::vector<std::string>{"write", "PUBLISH " + CHANNEL + " " + KEY}));
  EXPECT_EQ(stop().kind(), SPO::Error::NormalExit);
  EXPECT_TRUE(logged("DEBG SPO statistics publishing on " + CHANNEL));
}

// ---- end to end with the LSDB ----------------------------------------------------

// The prefixes of the LSDB's own South prefix TIEs as a peer sees them, by
// TIE: the newest version of each.
class OwnSouthPrefixes {
 public:
  // Keeps the last seen content of system 1's South prefix TIEs, one entry per TIE number, so a
  // newer version replaces an older one.
  void take(const std::vector<FromLSDBIPCMessage>& messages) {
    for (const auto& tie : rift_test::changed_ties(messages)) {
      const auto& id = tie.key().id();
      if (id.originator() != 1 || id.dir() != CompassDirection::South || id.tietype() != PREFIXTIE) continue;
      auto prefixes = rift_foundation::dag_closure::read_parsed_content(tie, [](const enc::TIEElement& e) {
        std::map<std::string, int32_t> out;
        if (const auto* p = std::get_if<enc::TIEElement::PREFIXES>(&e.value)) {
          for (const auto& [prefix, attributes] : p->prefixes) out.emplace(to_debug_string(prefix), attributes.metric);
        }
        return out;
      });
      // Content that cannot be parsed leaves the earlier version in place.
      if (prefixes) by_tie_[id.tienr()] = std::move(*prefixes);
    }
  }
  std::map<std::string, int32_t> all() const {
    std::map<std::string, int32_t> out;
    // insert keeps the first metric for a prefix found in two TIEs. Because the map is iterated in
    // ascending order, the lowest TIE number wins.
    for (const auto& [_, prefixes] : by_tie_) out.insert(prefixes.begin(), prefixes.end());
    return out;
  }

 private:
  std::map<uint32_t, std::map<std::string, int32_t>> by_tie_;
};

TEST_F(SpoThread, ADisaggregationBecomesPrefixesOfTheOwnSouthPrefixTIEAndItsWithdrawalRemovesThem) {
  rift_test::LSDBHarness h({.systemid = 1, .manual_clock = false, .level = rift_foundation::runtime::Level::Debug});
  auto leaf10 = h.make_peer("if10", 10, 0, 1, 1);
  auto leaf11 = h.make_peer("if11", 11, 0, 2, 2);
  h.offer_level(1);
  leaf10.up();
  leaf11.up();
  std::thread lsdb_thread([&] { (void)std::move(*h.lsdb).run(); });
  // The Joiner is declared after the thread, so its destructor runs first on every exit path,
  // including a failed ASSERT. It stops and joins the LSDB thread before the std::thread is
  // destroyed.
  struct Joiner {
    rift_test::LSDBHarness& h;
    std::thread& t;
    ~Joiner() {
      (void)h.node->tx().send(ipc::MoveToIdle{});
      (void)h.node->tx().send(ipc::Quit{});
      t.join();
    }
  } joiner{h, lsdb_thread};
  // The SPO gets the harness's LSDB end, so its announcements and downloads reach the real LSDB.
  start(SPO::Options{"spo1", 1, nullptr, std::nullopt, false}, std::move(*h.spo));

  // The rest of the fabric reaches the LSDB as a neighbour floods it.
  auto offer = [&](const ties::TIEID& id, enc::TIEElement element, uint32_t seq) {
    // Each TIE is flooded through leaf 10 with the given sequence number and a lifetime of 600.
    auto key = ties::TIEKeyWithLifetime::make(id.dir(), id.originator(), id.tietype(), id.tienr(), seq, 600);
    leaf10.suggest(std::move(ties::SuggestedNewTIE::create(key, std::move(element))).value());
  };
  auto built = fabric.build();
  for (const auto& [id, entry] : built.entries()) {
    // System 1's own TIEs are skipped because the LSDB originates them itself.
    if (id.originator() == 1) continue;
    auto element = entry->with([](const ties::TIEEntry& e) { return *e.parsed_element(); });
    offer(id, std::move(element), 1);
  }
  // The origination computes only on a change after its synchronisation,
  // which may have brought it every TIE above.
  const auto synced = std::chrono::steady_clock::now() + PATIENCE;
  while (!h.logged("received SPO up") && std::chrono::steady_clock::now() < synced) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(h.logged("received SPO up"));
  // The extra 200 ms lets the synchronisation finish. South node TIE 2 is then re-flooded at
  // sequence 2, which counts as a change and triggers the computation.
  std::this_thread::sleep_for(200ms);
  offer(south_node(2), enc::TIEElement::node(fabric.node_element(2)), 2);

  const std::string leaf_prefix = to_debug_string(enc::IPPrefixType::v4(0x0a000b00, 24));
  const std::string v4_default = to_debug_string(enc::IPPrefixType::v4(0, 0));
  OwnSouthPrefixes seen;
  auto wait_for = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // These are the TIEs the LSDB floods to leaf 11, including system 1's South prefix TIEs.
      auto m = recv_within(leaf11.link.rx(), 100ms);
      if (m) seen.take({std::move(*m)});
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return seen.all().count(leaf_prefix) == 1; })) << to_debug_string(seen.all());
  EXPECT_EQ(seen.all().at(leaf_prefix), 6) << "the leaf's metric plus the distance to it";
  EXPECT_EQ(seen.all().at(v4_default), 1);

  // Spine 2 reaches leaf 11 again: every same-level node sees it, the
  // disaggregation is withdrawn and only the default stays.
  fabric.link(11, 2);
  // The node TIEs of spine 2 and leaf 11, in both directions, are re-flooded at sequence 3. Every
  // same-level view then sees the new link.
  for (uint64_t id : {2, 11}) {
    for (auto dir : {CompassDirection::South, CompassDirection::North}) {
      offer(ties::TIEID(dir, id, ties::NODETIE, 0), enc::TIEElement::node(fabric.node_element(id)), 3);
    }
  }
  ASSERT_TRUE(wait_for([&] { return seen.all().count(leaf_prefix) == 0; })) << to_debug_string(seen.all());
  EXPECT_EQ(seen.all().at(v4_default), 1);
  EXPECT_EQ(stop().kind(), SPO::Error::NormalExit);
}

}  // namespace
}  // namespace rift_spo
