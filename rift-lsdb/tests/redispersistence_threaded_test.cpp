#include <gtest/gtest.h>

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

  constexpr uint32_t TIES = 60;
  std::vector<ties::SharedTIEEntry> entries;
  std::vector<ties::TIEWeakAsyncRef> refs;
  for (uint32_t i = 0; i < TIES; ++i) {
    entries.push_back(make_entry(node_tie_id(i)));
    refs.push_back(weak(entries.back()));
  }

  rift_foundation::ComponentError<> result = rift_foundation::component_error::TimerError{};
  std::thread thread([&] { result = std::move(*h.thread).run(); });
  struct Joiner {
    PersistenceHarness& h;
    std::thread& t;
    ~Joiner() {
      if (!t.joinable()) return;
      (void)h.node->send(ipc::MoveToIdle{});
      (void)h.node->send(ipc::Quit{});
      t.join();
    }
  } joiner{h, thread};

  h.changed(refs);
  for (int round = 0; round < 3; ++round) {
    for (auto& e : entries) e->with([](ties::TIEEntry& entry) { entry.bump_seq_nr(); });
  }
  std::set<std::string> seen;
  while (seen.size() < TIES) {
    auto key = sub.next_message();
    ASSERT_TRUE(key.has_value()) << seen.size() << " keys announced";
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), std::size_t{TIES});

  ASSERT_TRUE(h.node->send(ipc::MoveToIdle{}).ok());
  auto idle = rift_test::recv_within(*h.from_thread_to_node, 10s);
  EXPECT_TRUE(idle && idle->is<ipc::Idle2Node>());
  auto up = rift_test::recv_within(*h.from_thread_to_lsdb, 10s);
  EXPECT_TRUE(up && up->is<ipc::FromLSDBOnRedisIPCMessage::PersistencyUp>());
  ASSERT_TRUE(h.node->send(ipc::Quit{}).ok());
  thread.join();
  EXPECT_EQ(result.kind(), rift_foundation::ComponentError<>::NormalExit);
}

}  // namespace
