#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_foundation/runtime/timer_wheel.hpp"

using namespace rift_foundation::runtime;
using namespace std::chrono_literals;

namespace {

// A poll timer on a clock the test moves by hand.
struct FakeClockTimer : ::testing::Test {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PollTimer<int> timer = PollTimer<int>::create(PollTimer<int>::Options{100ms, 5, 5, [this] { return now; }}).value();

  std::vector<int> expired() {
    std::vector<int> out;
    while (auto s = timer.poll()) out.push_back(*s);
    return out;
  }
};

TEST_F(FakeClockTimer, ATimeoutDueExactlyAtATickFiresOnThatTick) {
  ASSERT_TRUE(timer.set_timeout(200ms, 1).ok());
  now += 199ms;
  EXPECT_TRUE(expired().empty());
  now += 1ms;
  EXPECT_EQ(expired(), std::vector<int>{1});
  EXPECT_EQ(timer.pending(), 0u);
}

TEST_F(FakeClockTimer, ADeadlineBetweenTicksWaitsForTheNextTick) {
  now += 30ms;  // deadlines count from the timer's own ticks
  ASSERT_TRUE(timer.set_timeout(150ms, 1).ok());  // deadline 180 ms, tick at 200 ms
  now += 169ms;
  EXPECT_TRUE(expired().empty());
  now += 1ms;
  EXPECT_EQ(expired(), std::vector<int>{1});
}

TEST_F(FakeClockTimer, ManyTimeoutsInOneSlotAreTakenOneByOneOldestTickFirst) {
  // With 5 slots of 100 ms, 600 ms and 100 ms share a slot.
  ASSERT_TRUE(timer.set_timeout(600ms, 6).ok());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(timer.set_timeout(100ms, i).ok());
  ASSERT_TRUE(timer.set_timeout(300ms, 4).ok());
  ASSERT_TRUE(timer.set_timeout(10ms, 0).ok());  // rounds up to the same tick, set last
  now += 100ms;
  EXPECT_EQ(expired(), (std::vector<int>{1, 2, 3, 0}));
  now += 1s;  // a late poll still yields in due order
  EXPECT_EQ(expired(), (std::vector<int>{4, 6}));
}

TEST_F(FakeClockTimer, CancelledTimeoutsNeverFireAndGiveTheirStateBack) {
  auto a = timer.set_timeout(100ms, 1);
  ASSERT_TRUE(timer.set_timeout(100ms, 2).ok());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(timer.cancel_timeout(*a), std::optional<int>(1));
  EXPECT_EQ(timer.cancel_timeout(*a), std::nullopt);
  now += 100ms;
  EXPECT_EQ(expired(), std::vector<int>{2});
}

TEST_F(FakeClockTimer, ATimeoutSetAfterAnEarlierPollStillFires) {
  now += 250ms;
  EXPECT_TRUE(expired().empty());
  ASSERT_TRUE(timer.set_timeout(0ms, 9).ok());  // due at the 300 ms tick
  EXPECT_TRUE(expired().empty());
  now += 50ms;
  EXPECT_EQ(expired(), std::vector<int>{9});
}

// The real descriptor: the poll reports the timer's token when a timeout is due.
TEST(PollTimerOnPoll, TheTokenFiresWhenATimeoutIsDue) {
  auto poll = std::move(Poll::create()).value();
  auto timer = PollTimer<Token>::create(PollTimer<Token>::Options{10ms, 5, 5, {}}).value();
  constexpr Token TIMERS{1};
  ASSERT_TRUE(poll.register_(timer, TIMERS, Interest::read(), PollOpt::edge_triggered()).ok());
  ASSERT_TRUE(timer.set_timeout(20ms, Token{10}).ok());
  ASSERT_TRUE(timer.set_timeout(30ms, Token{11}).ok());
  Events events(4);
  std::vector<uint64_t> fired;
  while (fired.size() < 2) {
    ASSERT_EQ(poll.poll(events, 10s).value(), 1u);
    EXPECT_EQ(events[0].token, TIMERS);
    while (auto t = timer.poll()) fired.push_back(t->value);
  }
  EXPECT_EQ(fired, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(poll.poll(events, 30ms).value(), 0u);
}

// Ticks until key expires (or the limit), returning the tick it expired on.
template <class W>
std::optional<uint64_t> ticks_until(W& wheel, int key, uint64_t limit) {
  for (uint64_t i = 1; i <= limit; ++i) {
    for (int k : wheel.tick())
      if (k == key) return i;
  }
  return std::nullopt;
}

TimerWheel<int> offer_wheel() {
  return TimerWheel<int>({Resolution::HundredMillis, Resolution::Second, Resolution::Minute, Resolution::Hour,
                          Resolution::Day});
}

struct WheelCase {
  std::chrono::nanoseconds duration;
  uint64_t ticks;
};

class WheelDurations : public ::testing::TestWithParam<WheelCase> {};

TEST_P(WheelDurations, ExpireOnTheTickAtOrAfterTheirDuration) {
  auto wheel = offer_wheel();
  for (int warm = 0; warm < 7; ++warm) (void)wheel.tick();  // not aligned to any level
  wheel.start(1, GetParam().duration);
  EXPECT_EQ(ticks_until(wheel, 1, GetParam().ticks + 5), std::optional<uint64_t>(GetParam().ticks));
  EXPECT_EQ(wheel.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, WheelDurations,
    ::testing::Values(WheelCase{0ms, 1}, WheelCase{50ms, 1}, WheelCase{100ms, 1}, WheelCase{101ms, 2},
                      WheelCase{1s, 10}, WheelCase{1050ms, 11}, WheelCase{59s + 900ms, 599},
                      WheelCase{61s, 610}, WheelCase{1h + 100ms, 36001}, WheelCase{25h + 1s, 900010}),
    [](const auto& info) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(info.param.duration).count()) + "ms";
    });

TEST(TimerWheel, TimersBeyondTheTopLevelStillExpireOnTime) {
  TimerWheel<int> wheel({Resolution::Hour, Resolution::Day});  // 24 slots of 1 h, 30 of 1 day
  wheel.start(1, std::chrono::hours(1000));
  wheel.start(2, std::chrono::hours(24 * 30));
  EXPECT_EQ(ticks_until(wheel, 2, 2000), std::optional<uint64_t>(720));
  EXPECT_EQ(ticks_until(wheel, 1, 2000), std::optional<uint64_t>(1000 - 720));
}

TEST(TimerWheel, ManyTimersInOneSlotExpireTogetherOnce) {
  auto wheel = offer_wheel();
  for (int k = 0; k < 100; ++k) wheel.start(k, 1500ms);
  wheel.start(1000, 1600ms);
  std::vector<int> expired;
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(wheel.tick().empty());
  expired = wheel.tick();
  EXPECT_EQ(expired.size(), 100u);
  EXPECT_EQ(wheel.tick(), std::vector<int>{1000});
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(wheel.tick().empty());
}

TEST(TimerWheel, RemovalAndRestartAcrossLevels) {
  auto wheel = offer_wheel();
  wheel.start(1, 2s);     // starts on the seconds level
  wheel.start(2, 90s);    // starts on the minutes level
  wheel.start(3, 1s);
  for (int i = 0; i < 15; ++i) (void)wheel.tick();  // 1 has moved down a level
  EXPECT_TRUE(wheel.remove(1));
  EXPECT_FALSE(wheel.remove(1));
  EXPECT_FALSE(wheel.contains(1));
  wheel.start(2, 300ms);  // a restart replaces the running timer
  EXPECT_EQ(wheel.size(), 1u);
  EXPECT_EQ(ticks_until(wheel, 2, 2000), std::optional<uint64_t>(3));
  EXPECT_EQ(ticks_until(wheel, 1, 2000), std::nullopt);
  EXPECT_EQ(wheel.size(), 0u);
}

// As a retransmission queue: entries are collected by the first tick at or
// after their interval and can be taken out before.
TEST(TimerWheel, ServesAsARetransmissionQueue) {
  TimerWheel<std::string> rtx({Resolution::HundredMillis, Resolution::Second, Resolution::Minute});
  rtx.start("a", 1s);
  (void)rtx.tick();
  rtx.start("b", 1s);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(rtx.tick().empty());
  EXPECT_EQ(rtx.tick(), std::vector<std::string>{"a"});
  EXPECT_TRUE(rtx.remove("b"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rtx.tick().empty());
}

}  // namespace
