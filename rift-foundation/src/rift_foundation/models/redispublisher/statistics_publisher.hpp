// The statistics records that are mirrored into Redis: each record's key
// and channel, and the publisher's round of writing the record under its
// key (without expiry) and then announcing the key on its channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_foundation::models::redispublisher {

// The key word of each published statistics record; records without one
// (the node's own statistics) are never written to Redis.
template <class T>
struct StatisticsKeyWord;
template <>
struct StatisticsKeyWord<statistics::DatabaseStatisticsMap> {
  static constexpr std::string_view value = DBSTATS_KEY_WORD;
};
template <>
struct StatisticsKeyWord<statistics::SPFStatisticsMap> {
  static constexpr std::string_view value = SPFSTATS_KEY_WORD;
};
template <>
struct StatisticsKeyWord<statistics::PeerStatistics> {
  static constexpr std::string_view value = PEERSTATS_KEY_WORD;
};
template <>
struct StatisticsKeyWord<statistics::RoutingTableStatistics> {
  static constexpr std::string_view value = RTTABLESTATS_KEY_WORD;
};
template <>
struct StatisticsKeyWord<statistics::SPOStatistics> {
  static constexpr std::string_view value = SOUTHPREFIXORIGSTATS_KEY_WORD;
};
template <>
struct StatisticsKeyWord<statistics::ZTPStatistics> {
  static constexpr std::string_view value = ZEROCONFIGSTATS_KEY_WORD;
};

template <class T>
concept PublishedStatistics = requires { StatisticsKeyWord<T>::value; };

// prefix followed by the record's key word, as in 7#nSPFSTATS.
template <PublishedStatistics T>
std::string statistics_redis_key(KeyPrefix prefix) {
  return statistics_key(StatisticsKeyWord<T>::value, prefix);
}

// prefix STATS <key word> :PUBLISHER, as in 7#nSTATSSPFSTATS:PUBLISHER.
template <PublishedStatistics T>
std::string statistics_redis_channel(KeyPrefix prefix) {
  return statistics_channel(StatisticsKeyWord<T>::value, prefix);
}

// Which step of a publication failed, so that each publisher can word its
// own log line.
struct StatisticsPublishFailure {
  enum class Step : uint8_t { Write, Publish };
  Step step;
  RedisError error;
};

// Seconds since the epoch, the stamp of a publication made now.
uint64_t wall_clock_seconds();

namespace detail {
RedisResult<void> publish_key(RedisConnection& conn, std::string_view channel, std::string_view key);
}

// Writes the record under `key` with the given stamp and no expiry; only
// when every key is written, PUBLISHes the key text on `channel`. The record
// must not change during the call.
template <class T>
Result<void, StatisticsPublishFailure> publish_record(RedisConnection& conn, const T& record, std::string_view key,
                                                      std::string_view channel, uint64_t stamp) {
  auto written = write_to_redis(conn, key, record, stamp);
  if (!written.ok())
    return err(StatisticsPublishFailure{StatisticsPublishFailure::Step::Write, std::move(written).error()});
  auto published = detail::publish_key(conn, channel, key);
  if (!published.ok())
    return err(StatisticsPublishFailure{StatisticsPublishFailure::Step::Publish, std::move(published).error()});
  return {};
}

// publish_record under the record's own key and channel.
template <PublishedStatistics T>
Result<void, StatisticsPublishFailure> publish_statistics(RedisConnection& conn, const T& record, KeyPrefix prefix,
                                                          uint64_t stamp) {
  return publish_record(conn, record, statistics_redis_key<T>(prefix), statistics_redis_channel<T>(prefix), stamp);
}

// Logs a failed publication of the statistics of `name` as
// "writing <name> statistics to redis failed: <error>" or
// "publishing <name> statistics to redis failed: <error>"; nothing while
// the connection is down (it logs its own break and return).
void log_statistics_failure(const runtime::Logger& log, std::string_view name, const StatisticsPublishFailure& failure);

// Hands a copy of the record to the node's writer thread, which publishes
// it (publish_record) under `key` and `channel` with the given stamp and logs
// a failure under `name`. A copy of the same key not yet written is dropped
// for this one; the last copy is published again, unchanged, each time the
// connection is opened anew.
template <class T>
void post_record(SharedConnection& shared, T record, std::string key, std::string channel, uint64_t stamp,
                 runtime::Logger log, std::string name) {
  std::string queued_under = key;
  shared.post(std::move(queued_under), [record = std::move(record), key = std::move(key),
                                        channel = std::move(channel), stamp, log = std::move(log),
                                        name = std::move(name)](RedisConnection& conn) {
    auto r = publish_record(conn, record, key, channel, stamp);
    if (!r.ok()) log_statistics_failure(log, name, r.error());
  });
}

// post_record under the record's own key and channel, stamped with the
// current wall-clock second.
template <PublishedStatistics T>
void post_statistics_now(SharedConnection& shared, T record, KeyPrefix prefix, runtime::Logger log,
                         std::string name) {
  post_record(shared, std::move(record), statistics_redis_key<T>(prefix), statistics_redis_channel<T>(prefix),
              wall_clock_seconds(), std::move(log), std::move(name));
}

}  // namespace rift_foundation::models::redispublisher
