// The RIB and node ends of a RIB persistence thread, driven step by step on
// the test's thread, with the routes and next hops the RIB hands it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_rib/redispersistence.hpp"
#include "support/log_capture.hpp"

namespace rift_test {

namespace mirror_h {
namespace ipc = rift_foundation::ipc;
namespace rp = rift_foundation::models::redispublisher;
namespace routes = rift_foundation::routes;
namespace runtime = rift_foundation::runtime;
namespace enc = rift_foundation::models::encoding;
using rift_rib::redispersistence::RIBOnRedis;
using rift_rib::redispersistence::RIBOnRedisError;
}  // namespace mirror_h

// Prefixes of the node with system ID 0x1001, as the node builds them.
inline const std::string KEY_PREFIX = "9#00001001/";
// The channel and key helpers below derive every name from these two prefixes through the
// publisher's own functions. The constructor hands the same names to the thread, so tests look for
// exactly what the thread was told to use.
inline const std::string STATS_PREFIX = "7#00001001/";

inline std::string route_channel() { return mirror_h::rp::route_publisher_channel(KEY_PREFIX); }
inline std::string nexthop_channel() { return mirror_h::rp::nexthop_publisher_channel(KEY_PREFIX); }
inline std::string stats_channel() {
  return mirror_h::rp::statistics_redis_channel<rift_foundation::models::statistics::RoutingTableStatistics>(
      STATS_PREFIX);
}
inline std::string stats_key() {
  return mirror_h::rp::statistics_redis_key<rift_foundation::models::statistics::RoutingTableStatistics>(
      STATS_PREFIX);
}
inline std::string route_key(const mirror_h::enc::IPPrefixType& prefix) {
  // Dereferences what route_key returns, so it holds only for prefixes that yield a key.
  return *mirror_h::rp::route_key(prefix, KEY_PREFIX);
}
// The id is cast to uint64_t, so a negative id wraps to a large key.
inline std::string nexthop_key(int64_t id) { return mirror_h::rp::nexthop_key(static_cast<uint64_t>(id), KEY_PREFIX); }

// A route of the given type over next-hop ids with their metrics.
inline mirror_h::routes::Route route(const mirror_h::enc::IPPrefixType& prefix, mirror_h::enc::RouteType type,
                                     std::vector<std::pair<int64_t, int32_t>> nexthops) {
  mirror_h::routes::Route r{prefix, type, {}};
  // Each pair is stored metric first: route(p, t, {{7, 10}}) inserts {10, 7}, that is next hop 7
  // at metric 10.
  for (auto [id, metric] : nexthops) r.nexthops.insert({metric, id});
  return r;
}

// A composite next hop towards the given systems over the given links.
inline mirror_h::routes::CompositeNextHop nexthop(int64_t id,
                                                  std::vector<std::pair<int64_t, std::vector<int32_t>>> systems) {
  mirror_h::routes::CompositeNextHop out{id, {}};
  for (auto& [system, links] : systems) {
    mirror_h::routes::LinkIDSet set;
    for (auto l : links) set.links.insert(l);
    // insert_or_assign means a system listed twice keeps the links of its last entry.
    out.links_per_system.insert_or_assign(system, std::move(set));
  }
  return out;
}

// Owns the persistence thread and the far ends of its four channels. Nothing runs by itself: each
// step call advances the thread once, on the calling thread.
struct MirrorHarness {
  LogCapture logs;
  // These are optionals because they are emplaced in the constructor body, after the channels they
  // come from exist.
  std::optional<mirror_h::RIBOnRedis> thread;
  std::optional<mirror_h::runtime::Sender<mirror_h::ipc::FromRIBIPCMessage>> rib;
  std::optional<mirror_h::runtime::Receiver<mirror_h::ipc::FromRIBOnRedisIPCMessage>> at_rib;
  std::optional<mirror_h::runtime::Sender<mirror_h::ipc::FromNodeIPCMessage>> node;
  std::optional<mirror_h::runtime::Receiver<mirror_h::ipc::FromRIBOnRedisIPCMessage>> at_node;

  explicit MirrorHarness(std::optional<std::string> url) {
    namespace ipc = mirror_h::ipc;
    // Each channel pair holds a sender first and a receiver second. The harness keeps the sender
    // into each input and the receiver of each output, and passes the opposite ends to the thread.
    auto to_rib = mirror_h::runtime::channel<ipc::FromRIBOnRedisIPCMessage>().value();
    auto from_rib = mirror_h::runtime::channel<ipc::FromRIBIPCMessage>().value();
    auto to_node = mirror_h::runtime::channel<ipc::FromRIBOnRedisIPCMessage>().value();
    auto from_node = mirror_h::runtime::channel<ipc::FromNodeIPCMessage>().value();
    rib.emplace(std::move(from_rib.first));
    at_rib.emplace(std::move(to_rib.second));
    node.emplace(std::move(from_node.first));
    at_node.emplace(std::move(to_node.second));
    auto created = mirror_h::RIBOnRedis::create(rift_rib::redispersistence::RIBOnRedisArgs{
        logs.logger(), "rib1", std::move(url), STATS_PREFIX, KEY_PREFIX, std::move(to_node.first),
        std::move(from_node.second), std::move(to_rib.first), std::move(from_rib.second), route_channel(),
        nexthop_channel(), stats_channel()});
    EXPECT_TRUE(created.ok());
    thread.emplace(std::move(created).value());
  }

  // The thread announces RIBOnRedisUp on the RIB channel during start, so try_recv reads it at
  // once without stepping.
  void start() {
    auto failed = thread->start();
    ASSERT_FALSE(failed.has_value()) << failed->display();
    auto up = at_rib->try_recv();
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up->is<mirror_h::ipc::FromRIBOnRedisIPCMessage::RIBOnRedisUp>());
  }

  // These only queue a message; the thread reads it on a later step.
  void routes(std::vector<mirror_h::ipc::RouteChange> list) {
    ASSERT_TRUE(rib->send(mirror_h::ipc::FromRIBIPCMessage::RoutesChanged{std::move(list)}).ok());
  }
  void nexthops(std::vector<mirror_h::ipc::NextHopChange> list) {
    ASSERT_TRUE(rib->send(mirror_h::ipc::FromRIBIPCMessage::NextHopsChanged{std::move(list)}).ok());
  }
  void statistics(rift_foundation::models::statistics::RoutingTableStatistics s) {
    ASSERT_TRUE(rib->send(mirror_h::ipc::FromRIBIPCMessage::RIBStatistics{std::move(s)}).ok());
  }

  // Steps until the condition holds, within a generous deadline (a step
  // returns at the latest on the thread's next timer); a step that ends the
  // loop fails.
  void step_until(const std::function<bool()>& done) {
    // Each step returns at the latest on the thread's next timer, so the 60 second deadline is
    // checked often. A condition that never holds ends in the assertion after the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto exit = thread->step();
      // An exit value means the thread's loop has ended; the test fails and shows its display
      // text.
      ASSERT_FALSE(exit.has_value()) << exit->display();
    }
    ASSERT_TRUE(done());
  }
  // The count of changes read but not yet flushed: pending routes plus pending next hops.
  std::size_t pending() const { return thread->pending_routes() + thread->pending_nexthops(); }
  // Steps until what was sent has been read and every change flushed.
  void flush_all() {
    // The first wait makes sure the thread has read the queued changes. Without it, the second
    // wait would pass at once, before anything had been read.
    step_until([&] { return pending() > 0; });
    step_until([&] { return pending() == 0; });
  }
  void step_until_routes(std::size_t pending) {
    // This is an exact match: stepping stops the first time the route backlog equals the given
    // count.
    step_until([&] { return thread->pending_routes() == pending; });
  }

  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    // Substring match over the body of each captured log line, kept in order of capture.
    for (auto& line : logs.bodies())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
};

}  // namespace rift_test
