/*
 * Runs the Redis persistence thread (LSDBOnRedis) on its own std::thread against a Redis server
 * the test starts, with a subscriber on the LSDB channel. The first test hands the thread 60 node
 * TIEs and bumps their sequence numbers under their locks while it writes them. It waits until a
 * message has arrived for every distinct key, then sends MoveToIdle and Quit and expects Idle2Node
 * on the node link, PersistencyUp on the LSDB link and a normal exit. The second test pauses
 * server writes and checks that the entry's lock can be taken while the write is blocked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "support/lsdb_harness.hpp"
#include "support/persistence_harness.hpp"
#include "support/redis_server.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace redis = rift_foundation::models::redispublisher;
using rift_test::ENCODING_PREFIX;
using rift_test::make_entry;
using rift_test::node_tie_id;
using rift_test::PersistenceHarness;
using rift_test::weak;
using namespace std::chrono_literals;

// The thread on its own, while the test changes the TIEs it writes under
// their locks, as the LSDB does.
TEST(LSDBOnRedisThreaded, WritesWhatChangesWhileTheLSDBTouchesTheEntriesThenIdlesAndQuits) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  rift_test::RedisSubscriber sub(server.port(), redis::lsdb_channel(ENCODING_PREFIX));
  ASSERT_TRUE(sub.ok());
  PersistenceHarness h(server.url());
  ASSERT_TRUE(h.thread->connected());

  // Each entry gets its own node TIE number from 0 to 59, so 60 distinct keys are expected on the
  // channel.
  constexpr uint32_t TIES = 60;
  std::vector<ties::SharedTIEEntry> entries;
  std::vector<ties::TIEWeakAsyncRef> refs;
  for (uint32_t i = 0; i < TIES; ++i) {
    entries.push_back(make_entry(node_tie_id(i)));
    refs.push_back(weak(entries.back()));
  }

  // The initial TimerError stays in place if run never returns a value, so the NormalExit check at
  // the end fails.
  rift_foundation::ComponentError<> result = rift_foundation::component_error::TimerError{};
  // run consumes the harness's LSDBOnRedis; result is captured by reference and is read only after
  // join.
  std::thread thread([&] { result = std::move(*h.thread).run(); });
  // Joiner is declared after the thread, so it is destroyed first; when an ASSERT returns early it
  // idles, quits and joins the thread, because destroying a joinable std::thread calls
  // std::terminate.
  struct Joiner {
    PersistenceHarness& h;
    std::thread& t;
    ~Joiner() {
      // After the explicit join at the end of the test the thread is no longer joinable, so
      // nothing is sent twice.
      if (!t.joinable()) return;
      (void)h.node->send(ipc::MoveToIdle{});
      (void)h.node->send(ipc::Quit{});
      t.join();
    }
  } joiner{h, thread};

  h.changed(refs);
  // Three rounds of bumps under each entry's lock run concurrently with the thread's reads of the
  // same entries.
  for (int round = 0; round < 3; ++round) {
    for (auto& e : entries) e->with([](ties::TIEEntry& entry) { entry.bump_seq_nr(); });
  }
  // A set counts only distinct keys, so a key published more than once is counted once.
  std::set<std::string> seen;
  while (seen.size() < TIES) {
    auto key = sub.next_message();
    // An empty answer ends the test and reports how many distinct keys had come.
    ASSERT_TRUE(key.has_value()) << seen.size() << " keys announced";
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), std::size_t{TIES});

  // MoveToIdle must come first: only then are Idle2Node and PersistencyUp awaited, and only after
  // that is Quit sent.
  ASSERT_TRUE(h.node->send(ipc::MoveToIdle{}).ok());
  auto idle = rift_test::recv_within(*h.from_thread_to_node, 10s);
  EXPECT_TRUE(idle && idle->is<ipc::Idle2Node>());
  auto up = rift_test::recv_within(*h.from_thread_to_lsdb, 10s);
  EXPECT_TRUE(up && up->is<ipc::FromLSDBOnRedisIPCMessage::PersistencyUp>());
  ASSERT_TRUE(h.node->send(ipc::Quit{}).ok());
  thread.join();
  EXPECT_EQ(result.kind(), rift_foundation::ComponentError<>::NormalExit);
}

// Polls `done` until it holds or the deadline passes; the last answer.
bool within(std::chrono::milliseconds deadline, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads the count after "blocked_clients:" in the INFO clients reply; for example
// "blocked_clients:1\r\n…" gives 1. A failed command or a missing field counts as 0, so within
// keeps polling.
std::size_t blocked_clients(redis::RedisConnection& conn) {
  auto info = conn.command({"INFO", "clients"});
  if (!info.ok()) return 0;
  const std::string field = "blocked_clients:";
  const auto at = info.value().str.find(field);
  if (at == std::string::npos) return 0;
  return std::stoul(info.value().str.substr(at + field.size()));
}

// A write of a TIE that the server holds does not hold the TIE's entry: the
// LSDB, or a peer that acknowledges the TIE, reads it meanwhile.
TEST(LSDBOnRedisThreaded, AHeldWriteOfATIELeavesItsEntryFree) {
  rift_test::RedisServer server;
  ASSERT_TRUE(server.running());
  auto conn = server.connect();
  ASSERT_TRUE(conn.ok());
  // The 30 s timeout on the subscriber covers the time the write stays held.
  rift_test::RedisSubscriber sub(server.port(), redis::lsdb_channel(ENCODING_PREFIX), 30s);
  ASSERT_TRUE(sub.ok());
  PersistenceHarness h(server.url());
  ASSERT_TRUE(h.thread->connected());
  auto entry = make_entry(node_tie_id(7));

  rift_foundation::ComponentError<> result = rift_foundation::component_error::TimerError{};
  std::thread thread([&] { result = std::move(*h.thread).run(); });
  // Joiner unpauses before it joins, so a thread blocked on the paused write can finish instead of
  // waiting out the 60 s pause.
  struct Joiner {
    PersistenceHarness& h;
    std::thread& t;
    redis::RedisConnection& conn;
    ~Joiner() {
      (void)conn.command({"CLIENT", "UNPAUSE"});
      if (!t.joinable()) return;
      (void)h.node->send(ipc::MoveToIdle{});
      (void)h.node->send(ipc::Quit{});
      t.join();
    }
  } joiner{h, thread, *conn};

  // Writes wait until the test lets them go; reads are still served.
  ASSERT_TRUE(conn->command({"CLIENT", "PAUSE", "60000", "WRITE"}).ok());
  h.changed({weak(entry)});
  // A blocked client shows that the thread's write has reached the server and is held there.
  ASSERT_TRUE(within(30s, [&] { return blocked_clients(*conn) > 0; })) << "the write never reached the server";
  std::optional<uint32_t> seq_nr;
  // within retries try_with for up to 5 s and waits on its boolean answer; each time it succeeds
  // it records the entry's seq nr.
  const bool free = within(5s, [&] { return entry->try_with([&](const ties::TIEEntry& e) { seq_nr = e.seq_nr(); }); });
  EXPECT_TRUE(free) << "the entry stays locked while its write is held";
  // make_entry starts the entry at seq nr 1, and nothing in this test bumps it.
  EXPECT_EQ(seq_nr, std::optional<uint32_t>(1));

  ASSERT_TRUE(conn->command({"CLIENT", "UNPAUSE"}).ok());
  // Once unpaused, the held write completes and the announcement on the channel is this TIE's key.
  EXPECT_EQ(sub.next_message(), redis::tie_key(node_tie_id(7), ENCODING_PREFIX));
}

}  // namespace
