#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "topology/runner.hpp"

namespace rift::topology {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::hours;
using std::chrono::seconds;

// A run time typed as a huge -R must not wrap the clock into the past, which
// would end the run at once.
TEST(RunEnd, HugeRunTimesEndAfterACenturyNotAtOnce) {
  const Clock::time_point now = Clock::now();
  struct Case {
    uint64_t secs;
    Clock::duration expected;
  } cases[] = {
      {0, seconds(0)},
      {15, seconds(15)},
      {100ULL * 366 * 24 * 3600, hours(100ULL * 366 * 24)},
      {100000000000ULL, hours(100ULL * 366 * 24)},
      {std::numeric_limits<uint64_t>::max(), hours(100ULL * 366 * 24)},
  };
  for (const Case& c : cases) EXPECT_EQ(run_end(now, c.secs) - now, c.expected) << c.secs;
}

}  // namespace
}  // namespace rift::topology
