#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rift_foundation/models/redispublisher/value.hpp"
#include "support/persistence_harness.hpp"
#include "support/redis_server.hpp"

namespace {

namespace rp = rift_lsdb::redispersistence;
namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace enc = rift_foundation::models::encoding;
namespace st = rift_foundation::models::statistics;
namespace redis = rift_foundation::models::redispublisher;
using rift_test::ENCODING_PREFIX;
using rift_test::make_entry;
using rift_test::node_tie_id;
using rift_test::PersistenceHarness;
using rift_test::STATISTICS_PREFIX;
using rift_test::weak;

std::string key_of(const ties::TIEID& id) { return redis::tie_key(id, ENCODING_PREFIX); }

bool exists(redis::RedisConnection& conn, const std::string& key) {
  auto r = conn.command({"EXISTS", key});
  return r.ok() && r.value().integer == 1;
}

// The keys PUBLISHed on a channel, in order, among the recorded commands.
std::vector<std::string> published(const std::vector<rift_test::Command>& commands, const std::string& channel) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (c.size() == 3 && c[0] == "PUBLISH" && c[1] == channel) out.push_back(c[2]);
  return out;
}

class LSDBOnRedisTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    auto c = server.connect();
    ASSERT_TRUE(c.ok());
    conn.emplace(std::move(c).value());
  }
  // A harness connected to the server and started, its up notice checked.
  std::unique_ptr<PersistenceHarness> started() {
    auto h = std::make_unique<PersistenceHarness>(server.url());
    EXPECT_TRUE(h->thread->connected());
    auto exit = h->thread->start();
    EXPECT_FALSE(exit.has_value()) << exit->debug();
    auto up = h->from_thread_to_lsdb->try_recv();
    EXPECT_TRUE(up.ok() && up.value().is<ipc::FromLSDBOnRedisIPCMessage::PersistencyUp>());
    return h;
  }

  rift_test::RedisServer server;
  std::optional<redis::RedisConnection> conn;
  const std::string channel = redis::lsdb_channel(ENCODING_PREFIX);
};

TEST_F(LSDBOnRedisTest, StartupFlushRemovesOnlyThisPrefixsTIEKeysThenSaysUp) {
  const std::string stale = key_of(node_tie_id(1));
  const std::string stale_sub = stale + ":ID001:ID002";
  const std::string foreign = redis::tie_key(node_tie_id(1), std::string("9#other"));
  for (const auto& k : {stale, stale_sub, foreign, std::string("unrelated"), STATISTICS_PREFIX + "DBSTATS"})
    ASSERT_TRUE(conn->command({"SET", k, "x"}).ok());
  // More stale keys than one SCAN reply carries.
  for (uint32_t i = 2; i < 260; ++i) ASSERT_TRUE(conn->command({"SET", key_of(node_tie_id(i)), "x"}).ok());

  auto h = started();
  rift_test::RedisMonitor monitor(server.port());
  // The time-out armed at start finds nothing pending: nothing is sent and none is re-armed.
  h->step_until_unarmed();
  EXPECT_TRUE(monitor.take(*conn).empty());
  for (uint32_t i = 1; i < 260; ++i) EXPECT_FALSE(exists(*conn, key_of(node_tie_id(i)))) << i;
  for (const auto& k : {stale_sub, foreign, std::string("unrelated"), STATISTICS_PREFIX + "DBSTATS"})
    EXPECT_TRUE(exists(*conn, k)) << k;
}

TEST_F(LSDBOnRedisTest, FailingFirstScanEndsTheThreadBeforeUp) {
  ASSERT_TRUE(conn->command({"ACL", "SETUSER", "noscan", "reset", "on", ">pw", "+@all", "-scan", "~*", "&*"}).ok());
  PersistenceHarness h("redis://noscan:pw@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(h.thread->connected());
  auto exit = h.thread->start();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind(), rift_foundation::ComponentError<>::RedisError);
  EXPECT_FALSE(h.from_thread_to_lsdb->try_recv().ok());
}

TEST_F(LSDBOnRedisTest, PendingTIEsGoOutInBatchesOfFiftyEachPublishedAfterItsTree) {
  rift_test::RedisSubscriber sub(server.port(), channel);
  ASSERT_TRUE(sub.ok());
  auto h = started();
  rift_test::RedisMonitor monitor(server.port());
  ASSERT_TRUE(monitor.ok());
  std::vector<ties::SharedTIEEntry> entries;
  std::vector<ties::TIEWeakAsyncRef> refs;
  for (uint32_t i = 0; i < 120; ++i) {
    entries.push_back(make_entry(node_tie_id(i), 5, 300));
    refs.push_back(weak(entries.back()));
  }
  h->changed(refs);

  std::set<std::string> seen;
  for (std::size_t left : {70u, 20u, 0u}) {
    h->step_until_pending(left);
    const auto commands = monitor.take(*conn);
    const auto keys = published(commands, channel);
    EXPECT_EQ(keys.size(), left == 0 ? 20u : 50u);
    // Every key is announced only after the last command of its own tree.
    for (const auto& key : keys) {
      std::size_t last_write = 0, publish = 0;
      for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& c = commands[i];
        if (c.size() >= 2 && c[0] != "PUBLISH" && c[1].starts_with(key)) last_write = i;
        if (c.size() == 3 && c[0] == "PUBLISH" && c[2] == key) publish = i;
      }
      EXPECT_GT(publish, last_write) << key;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto got = sub.next_message();
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(seen.insert(*got).second) << *got;
    }
  }
  EXPECT_EQ(seen.size(), 120u);
  h->step_until_unarmed();
  // TTLs are the remaining lifetimes.
  auto ttl = conn->command({"TTL", key_of(node_tie_id(7))});
  ASSERT_TRUE(ttl.ok());
  EXPECT_LE(ttl.value().integer, 300);
  EXPECT_GE(ttl.value().integer, 290);
}

TEST_F(LSDBOnRedisTest, ThreeChangesBeforeATickGiveOneWriteOfTheLatestContent) {
  auto h = started();
  rift_test::RedisMonitor monitor(server.port());
  auto entry = make_entry(node_tie_id(3), 1, 400);
  for (int i = 0; i < 3; ++i) {
    h->changed({weak(entry)});
    entry->with([](ties::TIEEntry& e) { e.bump_seq_nr(); });
  }
  h->step_until_pending(1);
  h->step_until_pending(0);
  EXPECT_EQ(published(monitor.take(*conn), channel), std::vector<std::string>{key_of(node_tie_id(3))});
  auto packet = redis::read_from_redis<enc::TIEPacket>(*conn, key_of(node_tie_id(3)));
  ASSERT_TRUE(packet.ok() && packet.value().has_value());
  EXPECT_EQ(packet.value()->header.seq_nr, 4);
  EXPECT_LE(packet.value()->header.lifetime, 400);
  EXPECT_GE(packet.value()->header.lifetime, 390);
}

TEST_F(LSDBOnRedisTest, DroppedAndExpiredTIEsAreNotWrittenAndExpiryDeletesNothing) {
  auto h = started();
  auto written = make_entry(node_tie_id(1));
  h->changed({weak(written)});
  h->step_until_pending(1);
  h->step_until_pending(0);
  ASSERT_TRUE(exists(*conn, key_of(node_tie_id(1))));

  rift_test::RedisMonitor monitor(server.port());
  auto dropped = make_entry(node_tie_id(2));
  auto expired = make_entry(node_tie_id(3));
  h->changed({weak(dropped), weak(expired)});
  dropped.reset();
  h->expired({weak(expired), weak(written)});
  h->step_until_pending(2);
  h->step_until_pending(0);
  h->step_until_unarmed();
  EXPECT_TRUE(published(monitor.take(*conn), channel).empty());
  EXPECT_TRUE(exists(*conn, key_of(node_tie_id(1))));
  EXPECT_FALSE(exists(*conn, key_of(node_tie_id(2))));
  EXPECT_FALSE(exists(*conn, key_of(node_tie_id(3))));
}

TEST_F(LSDBOnRedisTest, TIEWithoutLifetimeLeftIsWrittenWithExpiryZeroAndStillAnnounced) {
  auto h = started();
  rift_test::RedisMonitor monitor(server.port());
  auto entry = make_entry(node_tie_id(9), 1, 0);
  h->changed({weak(entry)});
  h->step_until_pending(1);
  h->step_until_pending(0);
  EXPECT_EQ(h->lines_with("Writing ").size(), 1u);
  EXPECT_EQ(published(monitor.take(*conn), channel), std::vector<std::string>{key_of(node_tie_id(9))});
  EXPECT_FALSE(exists(*conn, key_of(node_tie_id(9))));
}

TEST_F(LSDBOnRedisTest, EntryWithoutElementLeavesPendingUnwritten) {
  auto h = started();
  rift_test::RedisMonitor monitor(server.port());
  auto empty = ties::TIEEntry::create(ties::TIEKeyWithLifetime(ties::TIEKey{node_tie_id(4), 1}, 600), std::nullopt);
  ASSERT_TRUE(empty.ok());
  auto entry = std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(empty).value());
  h->changed({weak(entry)});
  h->step_until_pending(1);
  h->step_until_pending(0);
  const auto writing = h->lines_with("Writing ");
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_NE(writing[0].find(" on " + key_of(node_tie_id(4)) + " @ "), std::string::npos) << writing[0];
  EXPECT_TRUE(monitor.take(*conn).empty());
}

TEST_F(LSDBOnRedisTest, StatisticsAreWrittenWhenTheyChange) {
  rift_test::RedisSubscriber sub(server.port(), redis::statistics_redis_channel<st::DatabaseStatisticsMap>(STATISTICS_PREFIX));
  ASSERT_TRUE(sub.ok());
  auto h = started();
  rift_test::RedisMonitor monitor(server.port());
  const std::string key = redis::statistics_redis_key<st::DatabaseStatisticsMap>(STATISTICS_PREFIX);
  st::DatabaseStatisticsMap s;
  s.peers_up = 2;
  s.last_peer_up_down_timestamp = st::MilliSecsTimeStamp{};
  struct Step {
    int64_t peers_up;
    bool written;
  };
  for (const Step step : {Step{2, true}, Step{2, false}, Step{3, true}}) {
    s.peers_up = step.peers_up;
    (void)monitor.take(*conn);
    ASSERT_TRUE(h->lsdb->send(ipc::FromLSDBIPCMessage::Statistics{s}).ok());
    ASSERT_FALSE(h->thread->step().has_value());
    const auto commands = monitor.take(*conn);
    const auto keys = published(commands, redis::statistics_redis_channel<st::DatabaseStatisticsMap>(STATISTICS_PREFIX));
    EXPECT_EQ(keys.size(), step.written ? 1u : 0u) << step.peers_up;
    EXPECT_EQ(commands.empty(), !step.written) << step.peers_up;
    if (step.written) {
      EXPECT_EQ(sub.next_message(), key);
      auto stored = redis::read_from_redis<st::DatabaseStatisticsMap>(*conn, key);
      ASSERT_TRUE(stored.ok() && stored.value().has_value());
      EXPECT_EQ(stored.value()->peers_up, step.peers_up);
    }
  }
}

TEST(LSDBOnRedisWithoutServer, RunsWritesNothingAndRedactsThePassword) {
  struct Case {
    std::string name;
    std::optional<std::string> url;
    bool logs_error;
  };
  const uint16_t closed = rift_test::free_tcp_port();
  const Case cases[] = {
      {"no URL", std::nullopt, false},
      {"unreachable", "redis://user:s3cr3t@127.0.0.1:" + std::to_string(closed), true},
      {"unparsable", "rediss://user:s3cr3t@127.0.0.1:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistenceHarness h(c.url);
    EXPECT_FALSE(h.thread->connected());
    const auto errors = h.lines_with("cannot open redis LSDB connection on ");
    EXPECT_EQ(errors.size(), c.logs_error ? 1u : 0u);
    for (const auto& line : h.logs.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (c.name == "unreachable") {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("cannot open redis LSDB connection on redis://user:***@127.0.0.1:" +
                               std::to_string(closed) + " :"),
                std::string::npos)
          << errors[0];
    }
    ASSERT_FALSE(h.thread->start().has_value());
    auto up = h.from_thread_to_lsdb->try_recv();
    EXPECT_TRUE(up.ok() && up.value().is<ipc::FromLSDBOnRedisIPCMessage::PersistencyUp>());
    auto entry = make_entry(node_tie_id(1));
    h.changed({weak(entry)});
    h.step_until_pending(1);
    // The time-out keeps recurring while the TIE stays pending.
    for (int ticks = 0; ticks < 2;) {
      ASSERT_FALSE(h.thread->step().has_value());
      if (h.thread->write_armed()) ++ticks;
    }
    EXPECT_EQ(h.thread->pending(), 1u);
    h.expired({weak(entry)});
    h.step_until_pending(0);
  }
}

TEST_F(LSDBOnRedisTest, ServerKilledAndStartedAgainGetsEveryTieBack) {
  auto h = started();
  std::vector<ties::SharedTIEEntry> entries;
  std::vector<ties::TIEWeakAsyncRef> refs;
  for (uint32_t i = 0; i < 120; ++i) {
    entries.push_back(make_entry(node_tie_id(i)));
    refs.push_back(weak(entries.back()));
  }
  h->changed(refs);
  h->step_until_pending(70);
  server.stop();
  // The connection is found lost by the batch that meets the dead server
  // (that batch fails with one line and is written again once the server is
  // back) or by the watch before any batch meets it: which comes first
  // depends on the timing. Either way the TIEs after it wait for the server
  // instead of failing one by one.
  h->step_until([&] { return !h->lines_with("redis connection LSDB to ").empty(); });
  EXPECT_EQ(h->lines_with("redis connection LSDB to ").size(), 1u);
  const std::size_t failed = h->lines_with("writing 50 TIEs to redis failed: ").size();
  EXPECT_LE(failed, 1u);
  const std::size_t waiting = h->thread->pending();
  EXPECT_EQ(waiting, 70u - 50u * failed);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(h->thread->step().has_value());
  EXPECT_EQ(h->thread->pending(), waiting);
  EXPECT_EQ(h->lines_with("writing 50 TIEs to redis failed: ").size(), failed);
  EXPECT_EQ(h->lines_with("redis connection LSDB to ").size(), 1u);
  st::DatabaseStatisticsMap s;
  s.peers_up = 1;
  ASSERT_TRUE(h->lsdb->send(ipc::FromLSDBIPCMessage::Statistics{s}).ok());
  ASSERT_FALSE(h->thread->step().has_value());
  EXPECT_TRUE(h->lines_with("writing stats to redis failed: ").empty());

  // Back: every TIE is written again, also those written before the loss.
  ASSERT_TRUE(server.restart());
  h->step_until_pending(0);
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  for (uint32_t i = 0; i < 120; ++i) EXPECT_TRUE(exists(*conn, key_of(node_tie_id(i)))) << i;
  // One line when it broke, one when it came back.
  EXPECT_EQ(h->lines_with("redis connection LSDB to ").size(), 2u);
  EXPECT_EQ(h->lines_with(" is back").size(), 1u);
  // Still answering: idle and quit.
  ASSERT_TRUE(h->node->send(ipc::MoveToIdle{}).ok());
  std::optional<rift_foundation::ComponentError<>> exit;
  for (int i = 0; i < 20 && !exit; ++i) exit = h->thread->step();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind(), rift_foundation::ComponentError<>::NormalExit);
}

TEST_F(LSDBOnRedisTest, KilledConnectionNeverEmptiesTheMirrorAndOnlyStaleKeysGo) {
  auto h = started();
  // More TIEs than one batch writes.
  std::vector<ties::SharedTIEEntry> entries;
  std::vector<ties::TIEWeakAsyncRef> refs;
  std::set<std::string> current;
  for (uint32_t i = 0; i < 120; ++i) {
    entries.push_back(make_entry(node_tie_id(i)));
    refs.push_back(weak(entries.back()));
    current.insert(key_of(node_tie_id(i)));
  }
  h->changed(refs);
  h->step_until_pending(120);
  h->step_until_pending(0);
  // A TIE gone while the connection was down, and a key of another node.
  const std::string stale = key_of(node_tie_id(500));
  const std::string foreign = redis::tie_key(node_tie_id(1), std::string("9#other"));
  for (const auto& key : {stale, foreign}) ASSERT_TRUE(conn->command({"SET", key, "x"}).ok());

  // How many of the node's TIE keys a reader finds now.
  auto present = [&] {
    std::vector<std::string_view> args{"EXISTS"};
    args.insert(args.end(), current.begin(), current.end());
    auto found = conn->command(args);
    return found.ok() ? static_cast<std::size_t>(found.value().integer) : 0u;
  };
  ASSERT_EQ(present(), current.size());
  // Every client's connection but the test's own; the server stays up.
  auto killed = conn->command({"CLIENT", "KILL", "TYPE", "normal"});
  ASSERT_TRUE(killed.ok()) << killed.error().display();
  ASSERT_GE(killed.value().integer, 1);
  std::size_t fewest = current.size();
  h->step_until([&] {
    fewest = std::min(fewest, present());
    return !h->lines_with(" is back").empty() && h->thread->pending() == 0 && !exists(*conn, stale);
  });
  EXPECT_EQ(fewest, current.size());
  // Afterwards the keys are the node's TIEs, no more.
  auto keys = conn->scan_keys(redis::tie_key_pattern(ENCODING_PREFIX));
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(std::set<std::string>(keys.value().begin(), keys.value().end()), current);
  EXPECT_TRUE(exists(*conn, foreign));
  EXPECT_EQ(h->lines_with("redis connection LSDB to ").size(), 2u);
  EXPECT_TRUE(h->lines_with("TIEs to redis failed").empty());
}

TEST_F(LSDBOnRedisTest, AfterMoveToIdleNothingIsWrittenAndQuitEndsNormally) {
  auto h = started();
  rift_test::RedisMonitor monitor(server.port());
  auto entry = make_entry(node_tie_id(1));
  h->changed({weak(entry)});
  ASSERT_TRUE(h->node->send(ipc::MoveToIdle{}).ok());
  std::optional<rift_foundation::ComponentError<>> exit;
  for (int i = 0; i < 20 && !exit; ++i) exit = h->thread->step();
  ASSERT_TRUE(exit.has_value());
  ASSERT_EQ(exit->kind(), rift_foundation::ComponentError<>::NormalExit);
  EXPECT_EQ(h->lines_with("received MoveToIdle from node").size(), 1u);
  // What arrives while idle is drained; Quit ends the idle phase.
  h->changed({weak(entry)});
  st::DatabaseStatisticsMap changed;
  changed.peers_up = 4;
  ASSERT_TRUE(h->lsdb->send(ipc::FromLSDBIPCMessage::Statistics{changed}).ok());
  ASSERT_TRUE(h->node->send(ipc::Quit{}).ok());
  auto result = h->thread->finish(std::move(*exit));
  EXPECT_EQ(result.kind(), rift_foundation::ComponentError<>::NormalExit);
  auto idle = h->from_thread_to_node->try_recv();
  EXPECT_TRUE(idle.ok() && idle.value().is<ipc::Idle2Node>());
  EXPECT_TRUE(monitor.take(*conn).empty());
}

}  // namespace
