/*
 * Tests for the logger and its drain. A LogCapture hands out a logger whose drain collects the
 * output: lines() gives whole lines with their time stamps, and bodies() gives each line from the
 * level name onward. Child loggers carry key/value pairs that are printed with each line. The
 * tests check the following: both layouts; coloured level names; that level and filter checks
 * happen before any formatting; that lines from many threads never interleave; that queued lines
 * are written when the drain is destroyed; and that the default drain is flushed at exit and
 * before a fatal message. A fixed clock makes the time stamps exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "rift_foundation/runtime/fatal.hpp"
#include "support/log_capture.hpp"

using namespace rift_foundation::runtime;
using rift_test::LogCapture;

namespace {

// 14:08:43.123 local time on 12 December 2026.
std::chrono::system_clock::time_point fixed_time() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts from zero and tm_year from 1900, so these fields give the eleventh-index month
  // and the year in the comment above.
  tm.tm_mon = 11;
  tm.tm_mday = 12;
  tm.tm_hour = 14;
  tm.tm_min = 8;
  tm.tm_sec = 43;
  // A value of -1 lets mktime decide whether daylight saving applies, so the result is correct
  // local time in any zone and at any season.
  tm.tm_isdst = -1;
  // time_t holds whole seconds, so the 123 milliseconds are added after the conversion.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123);
}

// Counts how often it is formatted.
struct Costly {
  // The counter is shared by pointer, so every copy of a Costly made while it is passed to the
  // logger counts into the same atomic.
  std::atomic<int>* formatted;
};

}  // namespace

// Each time a Costly is formatted, this counts one and prints "costly". The count therefore shows
// whether the logger formatted the arguments at all.
template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
  auto format(const Costly& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace {

TEST(Logger, FullLineFormatWithChildKeysInTheOrderAdded) {
  LogCapture cap(Level::Trace, Layout::Full, fixed_time);
  auto node = cap.logger().child("nodeid", "n1").child("subsystem", "lsdb");
  node.child("extensive", "fsm").info("hello {}", 42);
  // Adding a key that is already present replaces its value in place. "extensive" is missing from
  // this line because it was added to a different child; node itself is unchanged.
  node.child("subsystem", "spf").warn("replaced");
  // The root logger has no pairs, so the line ends right after the message.
  cap.logger().crit("bare");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "Dec 12 14:08:43.123 INFO hello 42, nodeid: n1, subsystem: lsdb, extensive: fsm",
                             "Dec 12 14:08:43.123 WARN replaced, nodeid: n1, subsystem: spf",
                             "Dec 12 14:08:43.123 CRIT bare",
                         }));
}

TEST(Logger, LevelNamesAndTheTimeStampPattern) {
  LogCapture cap(Level::Trace);
  auto log = cap.logger();
  log.crit("m");
  log.error("m");
  log.warn("m");
  log.info("m");
  log.debug("m");
  log.trace("m");
  // The clock is real here, so only the shape of the time stamp is checked. Every level name is
  // four capital letters.
  const std::regex line(R"([A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3} (CRIT|ERRO|WARN|INFO|DEBG|TRCE) m)");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(cap.bodies(), (std::vector<std::string>{"CRIT m", "ERRO m", "WARN m", "INFO m", "DEBG m", "TRCE m"}));
}

// On a terminal the level name carries its colour and the rest of the line
// stays as it is, in both layouts.
TEST(Logger, ColouredLevelNames) {
  struct Case {
    Level level;
    std::string_view coloured;
  };
  // Each level name is wrapped in its own escape sequence.
  const std::vector<Case> table{
      {Level::Critical, "\x1b[1;35mCRIT\x1b[0m"}, {Level::Error, "\x1b[1;31mERRO\x1b[0m"},
      {Level::Warning, "\x1b[1;33mWARN\x1b[0m"},  {Level::Info, "\x1b[1;32mINFO\x1b[0m"},
      {Level::Debug, "\x1b[1;36mDEBG\x1b[0m"},    {Level::Trace, "\x1b[1;34mTRCE\x1b[0m"},
  };
  for (const Layout layout : {Layout::Full, Layout::Compact}) {
    auto text = std::make_shared<std::string>();
    auto drain = std::make_shared<Drain>(Drain::Options{
        .level = Level::Trace,
        .layout = layout,
        .sink = [text](std::string_view t) { text->append(t); },
        .clock = fixed_time,
        .colour = true,
    });
    const Logger log = Logger(drain).child("nodeid", "n1");
    for (const auto& c : table) log.log(c.level, "m");
    // The drain queues lines, so the text is flushed before it is searched.
    drain->flush();
    for (const auto& c : table) {
      const std::string expected = layout == Layout::Full
                                       ? fmt::format("Dec 12 14:08:43.123 {} m, nodeid: n1\n", c.coloured)
                                       : fmt::format(" Dec 12 14:08:43.123 {} m\n", c.coloured);
      // Find is used rather than equality because the Compact layout also writes lines that hold
      // only the pairs.
      EXPECT_NE(text->find(expected), std::string::npos) << *text;
    }
  }
}

TEST(Logger, NothingIsFormattedBelowTheLevelOrWhenTheFilterRefuses) {
  std::atomic<int> formatted{0};
  LogCapture cap(Level::Info);
  auto log = cap.logger().child("nodeid", "n2");
  log.debug("{}", Costly{&formatted});
  log.trace("{}", Costly{&formatted});
  EXPECT_FALSE(log.enabled(Level::Debug));
  // The filter sees the level and the logger's pairs. Warning and more severe levels compare
  // lower, so they pass, and so does anything whose first pair has the value n1.
  cap.drain().set_filter([](Level level, const KeyValues& pairs) {
    return level <= Level::Warning || (!pairs.empty() && pairs[0].value == "n1");
  });
  log.info("{}", Costly{&formatted});
  // Debug and trace were stopped by the level, and info for n2 was stopped by the filter, all
  // before formatting.
  EXPECT_EQ(formatted.load(), 0);
  log.warn("{}", Costly{&formatted});
  cap.logger().child("nodeid", "n1").info("{}", Costly{&formatted});
  // Warn for n2 passed by its level, and info for n1 passed by its pair: two formats.
  EXPECT_EQ(formatted.load(), 2);
  cap.drain().set_level(Level::Debug);
  cap.logger().child("nodeid", "n1").debug("now");
  EXPECT_EQ(cap.bodies(), (std::vector<std::string>{"WARN costly, nodeid: n2", "INFO costly, nodeid: n1",
                                                     "DEBG now, nodeid: n1"}));
}

TEST(Logger, CompactLayoutPrintsThePairsWhenTheyChange) {
  LogCapture cap(Level::Trace, Layout::Compact, fixed_time);
  auto a = cap.logger().child("nodeid", "n1");
  auto b = a.child("subsystem", "ztp");
  a.info("one");
  a.info("two");
  b.debug("three");
  // The root logger has no pairs, so no pair line is printed, even though its pairs differ from
  // those of the line before.
  cap.logger().info("four");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "nodeid: n1",
                             " Dec 12 14:08:43.123 INFO one",
                             " Dec 12 14:08:43.123 INFO two",
                             "nodeid: n1, subsystem: ztp",
                             " Dec 12 14:08:43.123 DEBG three",
                             " Dec 12 14:08:43.123 INFO four",
                         }));
}

// Eight threads log at once: every line arrives whole, once, and each
// thread's lines keep their order.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  LogCapture cap(Level::Debug);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cap, t] {
      auto log = cap.logger().child("thread", t);
      // The padding makes each line long enough that a torn or mixed write would break the regex
      // below.
      const std::string padding(100, 'x');
      for (int i = 0; i < kLines; ++i) log.debug("line {} {}", i, padding);
    });
  }
  for (auto& th : threads) th.join();
  const std::regex line(R"(DEBG line (\d+) x{100}, thread: (\d))");
  std::vector<int> next(kThreads, 0);
  auto bodies = cap.bodies();
  // 8 threads × 2000 lines = 16000 bodies, so no line is lost or repeated.
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& b : bodies) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(b, m, line)) << b;
    const int t = std::stoi(m[2]);
    // Each thread's numbers must arrive as 0, 1, 2 and so on, with no gaps, which proves that each
    // thread's order is kept.
    ASSERT_EQ(std::stoi(m[1]), next[t]++);
  }
}

TEST(Logger, DestroyingTheDrainWritesWhatIsQueued) {
  auto text = std::make_shared<std::string>();
  {
    auto drain = std::make_shared<Drain>(Drain::Options{Level::Info, Layout::Full,
                                                         [text](std::string_view s) { text->append(s); }, {}});
    Logger log(drain);
    for (int i = 0; i < 100; ++i) log.info("n {}", i);
  }
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 100);
}

TEST(Logger, ADiscardingLoggerWritesNothing) {
  auto log = Logger::discard().child("nodeid", "n1");
  // A discarding logger reports that even Critical is disabled, so the crit below produces
  // nothing.
  EXPECT_FALSE(log.enabled(Level::Critical));
  log.crit("nothing");
}

// What the writer has not yet written when the process exits still reaches
// standard error; so does what precedes a fatal message.
TEST(LoggerDeathTest, TheDefaultDrainIsFlushedAtExitAndBeforeAFatalMessage) {
  // The threadsafe style runs the death statement in a freshly started process, instead of a fork
  // of one that may already have a writer thread running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        default_drain()->set_level(Level::Info);
        Logger log;
        for (int i = 0; i < 500; ++i) log.child("nodeid", "n1").info("line {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "INFO line 499, nodeid: n1\n$");
  EXPECT_DEATH(
      {
        Logger log;
        log.crit("before");
        fatal("cannot allocate Poll");
      },
      "CRIT before\ncannot allocate Poll");
}

}  // namespace
