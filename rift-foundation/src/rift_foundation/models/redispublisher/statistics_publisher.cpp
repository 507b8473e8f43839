/*
 * Non-template helpers of statistics publication: the second-resolution stamp, the log line for a
 * failed round, and the PUBLISH that announces a written key on its channel.
 */
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"

#include <chrono>

namespace rift_foundation::models::redispublisher {

uint64_t wall_clock_seconds() {
  using namespace std::chrono;
  // Whole seconds since the system clock's epoch; duration_cast truncates the fraction.
  return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

void log_statistics_failure(const runtime::Logger& log, std::string_view name, const StatisticsPublishFailure& failure) {
  // While the connection is down its own break line stands for every write.
  if (failure.error.kind() == RedisError::Kind::Down) return;
  if (failure.step == StatisticsPublishFailure::Step::Write) {
    log.error("writing {} statistics to redis failed: {}", name, failure.error.display());
  } else {
    log.error("publishing {} statistics to redis failed: {}", name, failure.error.display());
  }
}

namespace detail {

RedisResult<void> publish_key(RedisConnection& conn, std::string_view channel, std::string_view key) {
  // The message body is the key text itself, so a subscriber reads the record from that key.
  auto reply = conn.command({"PUBLISH", channel, key});
  if (!reply.ok()) return err(std::move(reply).error());
  return {};
}

}  // namespace detail

}  // namespace rift_foundation::models::redispublisher
