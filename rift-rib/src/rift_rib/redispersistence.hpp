// The thread that mirrors a node's RIB into Redis: it clears the route and
// next-hop keys of an earlier run of the node, collects the changes the RIB
// thread hands it, writes them in batches on a timer (next hops before the
// routes that name them) and announces every key written or deleted, and
// writes the routing-table statistics when they change. Without a server it
// keeps answering the RIB and the node and writes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"

namespace rift_rib::redispersistence {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace redispublisher = rift_foundation::models::redispublisher;
namespace statistics = rift_foundation::models::statistics;
using rift_foundation::models::encoding::IPPrefixType;

using RIBOnRedisError = rift_foundation::ComponentError<ipc::FromRIBOnRedisIPCMessage>;

inline constexpr std::chrono::milliseconds RIB_REDIS_FLUSH_INTERVAL{250};
inline constexpr std::size_t RIB_REDIS_FLUSH_BATCH = 200;
inline constexpr std::size_t RIB_REDIS_TIMER_SLOTS = 5;
inline constexpr std::size_t RIB_REDIS_TIMER_CAPACITY = 10;
inline constexpr std::size_t RIB_REDIS_EVENTS = 10;
inline constexpr uint32_t RIB_REDIS_SCAN_COUNT = 100;
// How often the thread looks at its connection when nothing is written, so
// that a server that went away and came back is filled again without
// waiting for the next route change.
inline constexpr std::chrono::milliseconds RIB_REDIS_WATCH_INTERVAL{1000};

using NodeLink = ipc::ChannelPair<ipc::FromRIBOnRedisIPCMessage, ipc::FromNodeIPCMessage>;
using RIBLink = ipc::ChannelPair<ipc::FromRIBOnRedisIPCMessage, ipc::FromRIBIPCMessage>;

struct RIBOnRedisArgs {
  runtime::Logger log;
  std::string name;
  std::optional<std::string> redis_url;
  std::optional<std::string> statistics_prefix;
  // The prefix of every route and next-hop key and pattern; none: the
  // encoding default.
  std::optional<std::string> key_prefix;
  runtime::Sender<ipc::FromRIBOnRedisIPCMessage> to_node;
  runtime::Receiver<ipc::FromNodeIPCMessage> from_node;
  runtime::Sender<ipc::FromRIBOnRedisIPCMessage> to_rib;
  runtime::Receiver<ipc::FromRIBIPCMessage> from_rib;
  std::string route_channel;
  std::string nexthop_channel;
  std::string statistics_channel;
};

class RIBOnRedis {
 public:
  // Fails only when the poll cannot be created; a Redis server that cannot
  // be reached leaves the thread without connection.
  static rift_foundation::Result<RIBOnRedis, RIBOnRedisError> create(RIBOnRedisArgs args);
  RIBOnRedis(RIBOnRedis&&) noexcept = default;

  static constexpr std::string_view name() { return "RIBOnRedis"; }

  RIBOnRedisError run() &&;

  // The same, one step at a time, for a harness that drives the thread:
  // start, then one wait on the poll with every event it returns, then the
  // idle phase once a step has ended the loop.
  std::optional<RIBOnRedisError> start();
  std::optional<RIBOnRedisError> step();
  RIBOnRedisError finish(RIBOnRedisError exit);

  // Read by tests on the thread's own thread.
  bool connected() const { return connection_ && !connection_->broken(); }
  std::size_t pending_routes() const { return pending_routes_.size(); }
  std::size_t pending_nexthops() const { return pending_nexthops_.size(); }
  bool flush_armed() const { return flush_timeout_.has_value(); }

 private:
  using Outcome = std::optional<RIBOnRedisError>;
  using Timer = runtime::PollTimer<runtime::Token>;

  RIBOnRedis(runtime::Logger log, std::string name, runtime::Poll poll, NodeLink node, RIBLink rib)
      : log_(std::move(log)), name_(std::move(name)), poll_(std::move(poll)), node_(std::move(node)),
        rib_(std::move(rib)) {}

  rift_foundation::Result<void, RIBOnRedisError> clear_old_keys();
  // Deletes the node's route and next-hop keys, each with its sub-keys, but
  // those in `kept`.
  redispublisher::RedisResult<void> remove_keys_except(const std::unordered_set<std::string>& kept);
  Outcome serve(const runtime::Event& event);
  Outcome serve_timer();
  Outcome serve_node();
  Outcome serve_rib();
  Outcome arm_flush_timeout();
  void flush();
  bool flush_nexthops(const std::vector<int64_t>& ids, uint64_t stamp);
  bool flush_routes(uint64_t stamp);
  // The connection can be used now: opened again after it broke, once its
  // back-off is over, and then everything is written again.
  bool usable_connection();
  void publish(const std::string& channel, const std::vector<std::string>& keys, std::size_t batch_size);
  void statistics_pass(statistics::RoutingTableStatistics snapshot);
  // Writes and announces the last figures handed over.
  void write_statistics();
  void cancel_flush_timeout();
  Outcome watch_connection();
  // After the connection was opened again: the server may have lost what
  // was written, so every route and next hop is written again.
  void write_everything_again();
  // Deletes this node's route and next-hop keys that hold nothing the node
  // has (a server restarted from a dump, a delete lost with the
  // connection). False when the connection failed on the way.
  bool remove_keys_not_mirrored();

  runtime::Logger log_;
  runtime::Logger messaging_log_;
  runtime::Logger prefixes_log_;
  std::string name_;
  runtime::Poll poll_;
  NodeLink node_;
  RIBLink rib_;
  std::unordered_map<IPPrefixType, std::optional<rift_foundation::routes::Route>> pending_routes_;
  std::unordered_map<int64_t, std::optional<rift_foundation::routes::CompositeNextHop>> pending_nexthops_;
  std::optional<redispublisher::RedisConnection> connection_;
  uint64_t connection_generation_ = 0;
  // Set by a re-open; the keys nothing mirrored owns are removed after the
  // last pending change is written.
  bool sweep_due_ = false;
  std::string statistics_prefix_;
  std::string key_prefix_;
  std::string route_channel_;
  std::string nexthop_channel_;
  std::string statistics_channel_;
  // The last figures handed over, and whether a re-opened connection still
  // owes them to its server.
  std::optional<statistics::RoutingTableStatistics> last_stats_;
  bool statistics_due_ = false;
  std::optional<runtime::Timeout> flush_timeout_;
  std::optional<runtime::Timeout> watch_timeout_;
  // What the server holds once the pending changes are written: every route
  // and next hop taken out of the pending maps and not deleted since.
  std::unordered_map<IPPrefixType, rift_foundation::routes::Route> mirrored_routes_;
  std::unordered_map<int64_t, rift_foundation::routes::CompositeNextHop> mirrored_nexthops_;

  // Working state of the running thread.
  runtime::Token timer_token_{};
  runtime::Token rib_token_{};
  runtime::Token node_token_{};
  runtime::Token flush_tag_{};
  runtime::Token watch_tag_{};
  std::optional<Timer> timer_;
  runtime::Events events_{RIB_REDIS_EVENTS};
};

}  // namespace rift_rib::redispersistence
