/*
 * Builds the Redis key prefix from the statistics major version, and reads the wall clock into a
 * seconds-plus-milliseconds stamp.
 */
#include "rift_foundation/models/statistics.hpp"

#include <chrono>

#include <fmt/format.h>

namespace rift_foundation::models::statistics {

const std::string& statistics_key_prefix() {
  // The prefix is formatted once on the first call and returned by reference, so callers may keep
  // the reference for the life of the program.
  static const std::string prefix = fmt::format("{}#", STATISTICS_MAJOR_VERSION);
  return prefix;
}

MilliSecsTimeStamp MilliSecsTimeStamp::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // Leftover microseconds are dropped, not rounded: 5'123'456 µs gives secs 5 and msecs 123.
  return MilliSecsTimeStamp{micros / 1'000'000, static_cast<int16_t>((micros % 1'000'000) / 1000)};
}

}  // namespace rift_foundation::models::statistics
