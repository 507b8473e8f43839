// The thread that mirrors a node's link-state database and its statistics
// into Redis: it clears the TIE keys of an earlier run, writes the TIEs it
// hears of in small batches on a timer, announces every written key, and
// writes the statistics whenever they change. Without a server it keeps
// answering the LSDB and the node and writes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_lsdb::redispersistence {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace ties = rift_foundation::ties;
namespace redispublisher = rift_foundation::models::redispublisher;
namespace statistics = rift_foundation::models::statistics;
using rift_foundation::ComponentError;
using rift_foundation::Result;

inline constexpr std::chrono::milliseconds LSDB_REDIS_WRITE_INTERVAL{250};
inline constexpr std::size_t LSDB_REDIS_WRITE_BATCH = 50;
inline constexpr std::size_t LSDB_REDIS_TIMER_SLOTS = 5;
inline constexpr std::size_t LSDB_REDIS_TIMER_CAPACITY = 10;
inline constexpr std::size_t LSDB_REDIS_EVENTS = 32;
inline constexpr uint32_t LSDB_REDIS_SCAN_COUNT = 100;
// How often an idle thread looks at its connection, so that a server that
// went away and came back is noticed and filled again without waiting for
// the next change.
inline constexpr std::chrono::milliseconds LSDB_REDIS_WATCH_INTERVAL{1000};

// A TIE as it is written: the packet copied out of its entry (under the
// entry's lock, for as long as the copy takes) and the key it goes under.
struct TIEToWrite {
  std::string key;
  rift_foundation::models::encoding::TIEPacket packet;
  uint32_t remaining_lifetime;
};
// Nothing for an entry without an element.
std::optional<TIEToWrite> tie_to_write(const ties::TIEEntry& entry, const std::string& encoding_prefix);
// The TIE's tree of keys under its key, expiring with its remaining lifetime;
// one round trip.
redispublisher::RedisResult<void> write_tie_packet(redispublisher::RedisConnection& connection, const TIEToWrite& tie,
                                                  uint64_t stamp);

// Writes one TIE entry as the thread does: its tree of keys under the TIE's
// key, expiring with the TIE's remaining lifetime. Gives the key written, or
// nothing for an entry without an element.
redispublisher::RedisResult<std::optional<std::string>> write_tie_entry(redispublisher::RedisConnection& connection,
                                                                        const ties::TIEEntry& entry,
                                                                        const std::string& encoding_prefix,
                                                                        uint64_t stamp);

using NodeLink = ipc::ChannelPair<ipc::FromLSDBOnRedisIPCMessage, ipc::FromNodeIPCMessage>;
using LSDBLink = ipc::ChannelPair<ipc::FromLSDBOnRedisIPCMessage, ipc::FromLSDBIPCMessage>;

struct LSDBOnRedisArgs {
  runtime::Logger log;
  std::string name;
  std::optional<std::string> redis_url;
  std::optional<std::string> statistics_prefix;
  std::optional<std::string> encoding_prefix;
  runtime::Sender<ipc::FromLSDBOnRedisIPCMessage> to_node;
  runtime::Receiver<ipc::FromNodeIPCMessage> from_node;
  runtime::Sender<ipc::FromLSDBOnRedisIPCMessage> to_lsdb;
  runtime::Receiver<ipc::FromLSDBIPCMessage> from_lsdb;
  std::string lsdb_channel;
  std::string statistics_channel;
};

class LSDBOnRedis {
 public:
  // Fails only when the poll cannot be created; a Redis server that cannot
  // be reached leaves the thread without connection.
  static Result<LSDBOnRedis, ComponentError<>> create(LSDBOnRedisArgs args);
  LSDBOnRedis(LSDBOnRedis&&) noexcept = default;

  static constexpr std::string_view name() { return "LSDBOnRedis"; }

  ComponentError<> run() &&;

  // The same, one step at a time, for a harness that drives the thread:
  // start, then one wait on the poll with every event it returns, then the
  // idle phase once a step has ended the loop.
  std::optional<ComponentError<>> start();
  std::optional<ComponentError<>> step();
  ComponentError<> finish(ComponentError<> exit);

  // Read by tests on the thread's own thread.
  bool connected() const { return connection_.has_value(); }
  std::size_t pending() const { return pending_.size(); }
  bool write_armed() const { return write_timeout_.has_value(); }

 private:
  using Outcome = std::optional<ComponentError<>>;

  LSDBOnRedis(runtime::Logger log, std::string name, runtime::Poll poll, NodeLink node, LSDBLink lsdb)
      : log_(std::move(log)), name_(std::move(name)), poll_(std::move(poll)), node_(std::move(node)),
        lsdb_(std::move(lsdb)) {}

  Result<void, ComponentError<>> flush_stale_tie_keys();
  // After the connection came back: the server may have lost everything, so
  // every TIE the LSDB holds is written again and the statistics with the
  // next snapshot.
  void write_everything_again();
  // Deletes the TIE keys of this node that belong to no TIE it knows (a
  // server restarted from a dump, a TIE that expired meanwhile). False when
  // the connection failed on the way.
  bool remove_tie_keys_not_known();
  Outcome watch_connection();
  Outcome serve(const runtime::Event& event);
  Outcome serve_timer();
  Outcome serve_node();
  Outcome serve_lsdb();
  Outcome arm_write_timer();
  Outcome write_batch();
  std::optional<std::string> write_tie(const ties::TIEWeakAsyncRef& tie, uint64_t stamp, std::size_t batch_size);
  void publish_tie_keys(const std::vector<std::string>& keys, std::size_t batch_size);
  void write_statistics(statistics::DatabaseStatisticsMap snapshot);
  void cancel_write_timer();

  runtime::Logger log_;
  std::string name_;
  runtime::Poll poll_;
  NodeLink node_;
  LSDBLink lsdb_;
  std::optional<redispublisher::RedisConnection> connection_;
  std::string statistics_prefix_;
  std::string encoding_prefix_;
  std::string lsdb_channel_;
  std::string statistics_channel_;
  std::unordered_map<ties::TIEID, ties::TIEWeakAsyncRef> pending_;
  // Every TIE heard of and not reported expired: what a refilled server gets.
  std::unordered_map<ties::TIEID, ties::TIEWeakAsyncRef> known_;
  uint64_t connection_generation_ = 0;
  // Set by a re-open; the keys no TIE owns are removed after the last
  // pending TIE is written.
  bool sweep_due_ = false;
  std::optional<runtime::Timeout> write_timeout_;
  statistics::DatabaseStatisticsMap last_statistics_;

  // Working state of the running thread.
  runtime::Token timer_token_{};
  runtime::Token lsdb_token_{};
  runtime::Token node_token_{};
  uint64_t timeout_value_ = 0;
  uint64_t watch_value_ = 0;
  std::optional<runtime::Timeout> watch_timeout_;
  std::optional<runtime::PollTimer<uint64_t>> timer_;
  runtime::Events events_{LSDB_REDIS_EVENTS};
};

}  // namespace rift_lsdb::redispersistence
