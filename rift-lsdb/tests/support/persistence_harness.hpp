// The LSDB and node ends of an LSDB persistence thread, TIE entries held as
// the LSDB holds them, and a real subscriber on a Redis channel.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_lsdb/redispersistence.hpp"
#include "support/log_capture.hpp"

namespace rift_test {

namespace rp = rift_lsdb::redispersistence;
namespace ipc = rift_foundation::ipc;
namespace ties = rift_foundation::ties;
namespace runtime = rift_foundation::runtime;

// Used both for the thread's keys and for the channel name, so tests must subscribe with the same
// prefix.
inline const std::string ENCODING_PREFIX = "9#t";
inline const std::string STATISTICS_PREFIX = "7#t";


// A north node TIE; different nr values with the same originator give distinct ids.
inline ties::TIEID node_tie_id(uint32_t nr, uint64_t originator = 0x10) {
  return ties::TIEID(ties::CompassDirection::North, originator, rift_foundation::models::encoding::TIETypeType::NODETIETYPE, nr);
}

// A TIE entry as the LSDB keeps it: shared, behind its mutex.
inline ties::SharedTIEEntry make_entry(const ties::TIEID& id, uint32_t seqnr = 1,
                                       uint32_t lifetime = ties::DEFAULT_TIE_LIFETIME_SECS) {
  // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
  auto entry = ties::TIEEntry::new_with_default_element(ties::TIEKeyWithLifetime(ties::TIEKey{id, seqnr}, lifetime),
                                                       1, std::nullopt);
  EXPECT_TRUE(entry.ok());
  return std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(entry).value());
}

inline ties::TIEWeakAsyncRef weak(const ties::SharedTIEEntry& entry) {
  // The key is read under the entry's lock, so the reference carries the key as it was at call
  // time, together with the shared entry.
  return entry->with([&](const ties::TIEEntry& e) { return ties::TIEWeakAsyncRef{e.key(), entry}; });
}

// Owns the far ends of four channels; thread is an optional because a threaded test moves it out
// with std::move(*h.thread).run(), while stepping tests drive it in place.
struct PersistenceHarness {
  LogCapture logs;
  std::optional<rp::LSDBOnRedis> thread;
  std::optional<runtime::Sender<ipc::FromLSDBIPCMessage>> lsdb;
  std::optional<runtime::Receiver<ipc::FromLSDBOnRedisIPCMessage>> from_thread_to_lsdb;
  std::optional<runtime::Sender<ipc::FromNodeIPCMessage>> node;
  std::optional<runtime::Receiver<ipc::FromLSDBOnRedisIPCMessage>> from_thread_to_node;

  explicit PersistenceHarness(std::optional<std::string> url) {
    // The thread receives to_node.first, from_node.second, to_lsdb.first and from_lsdb.second; the
    // harness keeps the opposite end of each.
    auto to_lsdb = runtime::channel<ipc::FromLSDBOnRedisIPCMessage>().value();
    auto from_lsdb = runtime::channel<ipc::FromLSDBIPCMessage>().value();
    auto to_node = runtime::channel<ipc::FromLSDBOnRedisIPCMessage>().value();
    auto from_node = runtime::channel<ipc::FromNodeIPCMessage>().value();
    lsdb.emplace(std::move(from_lsdb.first));
    from_thread_to_lsdb.emplace(std::move(to_lsdb.second));
    node.emplace(std::move(from_node.first));
    from_thread_to_node.emplace(std::move(to_node.second));
    auto created = rp::LSDBOnRedis::create(rp::LSDBOnRedisArgs{
        logs.logger(), "n1", std::move(url), STATISTICS_PREFIX, ENCODING_PREFIX, std::move(to_node.first),
        std::move(from_node.second), std::move(to_lsdb.first), std::move(from_lsdb.second),
        rift_foundation::models::redispublisher::lsdb_channel(ENCODING_PREFIX),
        rift_foundation::models::redispublisher::statistics_redis_channel<
            rift_foundation::models::statistics::DatabaseStatisticsMap>(STATISTICS_PREFIX)});
    EXPECT_TRUE(created.ok());
    thread.emplace(std::move(created).value());
  }

  // Sends the same LSDB2Client message the LSDB would send to its clients.
  void changed(std::vector<ties::TIEWeakAsyncRef> list) {
    ASSERT_TRUE(lsdb->send(ipc::LSDB2Client{ipc::LSDB2Client::TIEsChanged{std::move(list)}}).ok());
  }
  void expired(std::vector<ties::TIEWeakAsyncRef> list) {
    ASSERT_TRUE(lsdb->send(ipc::LSDB2Client{ipc::LSDB2Client::TIEsExpired{std::move(list)}}).ok());
  }

  // Steps until `done` holds; each step waits for one readiness (a message,
  // the write timer, the connection's watch). Fails after a minute.
  void step_until(const std::function<bool()>& done) {
    // The 60 s deadline is checked only between steps, so a step that blocks can run past it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto exit = thread->step();
      // A step that returns a value means the thread has ended, and that fails the test.
      ASSERT_FALSE(exit.has_value()) << exit->debug();
    }
    ASSERT_TRUE(done());
  }
  // Steps until the pending set has the given size.
  void step_until_pending(std::size_t size) {
    step_until([&] { return thread->pending() == size; });
    // Repeats the check so that a timeout reports the actual pending count.
    ASSERT_EQ(thread->pending(), size);
  }
  // Steps until no write time-out is armed.
  void step_until_unarmed() { step_until([&] { return !thread->write_armed(); }); }

  // Every captured log body that contains the text, in capture order.
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : logs.bodies())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
};

}  // namespace rift_test
