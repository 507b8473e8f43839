// The statistics records that are mirrored into Redis: each record's key
// and channel, and the publisher's round of writing the record under its
// key (without expiry) and then announcing the key on its channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rift_foundation/models/redispublisher/keys.hpp"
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

// Writes the record under its key with the given stamp and no expiry; only
// when every key is written, PUBLISHes the key text on the record's
// channel. The record must not change during the call.
template <PublishedStatistics T>
Result<void, StatisticsPublishFailure> publish_statistics(RedisConnection& conn, const T& record, KeyPrefix prefix,
                                                          uint64_t stamp) {
  const std::string key = statistics_redis_key<T>(prefix);
  auto written = write_to_redis(conn, key, record, stamp);
  if (!written.ok())
    return err(StatisticsPublishFailure{StatisticsPublishFailure::Step::Write, std::move(written).error()});
  auto published = detail::publish_key(conn, statistics_redis_channel<T>(prefix), key);
  if (!published.ok())
    return err(StatisticsPublishFailure{StatisticsPublishFailure::Step::Publish, std::move(published).error()});
  return {};
}

// Logs a failed publication of the statistics of `name` as
// "writing <name> statistics to redis failed: <error>" or
// "publishing <name> statistics to redis failed: <error>"; nothing while
// the connection is down (it logs its own break and return).
void log_statistics_failure(const runtime::Logger& log, std::string_view name, const StatisticsPublishFailure& failure);

// One publication stamped with the current wall-clock second, a failure
// logged under `name`.
template <PublishedStatistics T>
void publish_statistics_now(RedisConnection& conn, const T& record, KeyPrefix prefix, const runtime::Logger& log,
                            std::string_view name) {
  auto r = publish_statistics(conn, record, prefix, wall_clock_seconds());
  if (!r.ok()) log_statistics_failure(log, name, r.error());
}

}  // namespace rift_foundation::models::redispublisher
