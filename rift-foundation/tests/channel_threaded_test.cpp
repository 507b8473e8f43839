#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"

using namespace rift_foundation;
using namespace rift_foundation::runtime;
using namespace std::chrono_literals;

namespace {

struct Numbered {
  int sender;
  int seq;
};

constexpr Token RX{1};

// Eight threads send while the receiver takes one message per reported
// event and re-registers: every message arrives exactly once, each
// sender's in order, and the disconnection comes only after the last one.
TEST(ChannelStorm, NoMessageIsStrandedAndEachSenderStaysInOrder) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 5000;
  auto poll = std::move(Poll::create()).value();
  auto [tx, rx] = channel<Numbered>().value();
  ASSERT_TRUE(poll.register_(rx, RX, Interest::read(), PollOpt::edge_triggered()).ok());

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, mine = tx] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(mine.send(Numbered{s, i}).ok());
    });
  }
  { auto last = std::move(tx); }

  std::vector<int> next(kSenders, 0);
  int received = 0;
  bool disconnected = false;
  Events events(4);
  while (!disconnected) {
    ASSERT_TRUE(poll.poll(events).ok());
    for (const auto& e : events) {
      ASSERT_EQ(e.token, RX);
      auto r = rx.try_recv();
      if (r.ok()) {
        ASSERT_EQ(r->seq, next[r->sender]) << "sender " << r->sender;
        ++next[r->sender];
        ++received;
      } else if (r.error() == RecvFailure::Disconnected) {
        disconnected = true;
        break;
      }
      ASSERT_TRUE(poll.reregister(rx, RX, Interest::read(), PollOpt::edge_triggered()).ok());
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kPerSender);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kPerSender);
}

// Once the receiving end is gone every later send fails and hands its
// message back; none is accepted into a queue nobody reads.
TEST(ChannelStorm, AfterTheReceiverGoesEverySendIsRefused) {
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = channel<int>().value();
    std::vector<bool> accepted(400);
    std::thread sender([&accepted, mine = tx] {
      for (std::size_t i = 0; i < accepted.size(); ++i) accepted[i] = mine.send(static_cast<int>(i)).ok();
    });
    for (int got = 0; got < 50;) {
      if (rx.try_recv().ok()) ++got;
    }
    { auto gone = std::move(rx); }
    sender.join();
    auto first_refused = std::find(accepted.begin(), accepted.end(), false);
    EXPECT_TRUE(std::none_of(first_refused, accepted.end(), [](bool ok) { return ok; }));
  }
}

extern "C" void ignore_signal(int) {}

// A signal arriving during the wait interrupts epoll_wait; the wait carries
// on and still reports the message sent afterwards.
TEST(PollWait, InterruptedWaitsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  auto poll = std::move(Poll::create()).value();
  auto [tx, rx] = channel<int>().value();
  ASSERT_TRUE(poll.register_(rx, RX, Interest::read(), PollOpt::edge_triggered()).ok());
  std::atomic<bool> waiting{false};
  Result<std::size_t, IoError> result = std::size_t{0};
  Events events(4);
  std::thread waiter([&] {
    waiting = true;
    result = poll.poll(events);
  });
  while (!waiting) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(5ms);
    pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  ASSERT_TRUE(tx.send(1).ok());
  waiter.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 1u);
  EXPECT_EQ(events[0].token, RX);
  sigaction(SIGUSR1, &old, nullptr);
}

// Long enough for any loaded machine; a wait that lasts this long was not woken.
constexpr auto LONG_WAIT = 20s;

// A thread blocked in its poll's wait: it sleeps in epoll_wait, so a sender
// has to wake it. The test waits until the kernel shows it asleep there.
class SleepingPoll {
 public:
  SleepingPoll() : poll_(std::move(Poll::create()).value()) {}
  ~SleepingPoll() {
    if (waiter_.joinable()) waiter_.join();
  }
  Poll& poll() { return poll_; }

  // Starts the wait (bounded by a generous time-out, which a lost wake-up
  // would run into) and returns once the waiter is asleep in the kernel.
  void start() {
    waiter_ = std::thread([this] {
      tid_ = static_cast<int>(::gettid());
      const auto began = std::chrono::steady_clock::now();
      result_ = poll_.poll(events_, LONG_WAIT);
      waited_ = std::chrono::steady_clock::now() - began;
      done_ = true;
    });
    // A wait bounded by a near timer may be over before it is seen asleep.
    const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (!done_ && !asleep()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiter never went to sleep";
      std::this_thread::yield();
    }
  }
  // The tokens the wait reported before its time-out; what is reported only
  // when the time-out ends the sleep was not woken for.
  std::vector<uint64_t> reported() {
    waiter_.join();
    std::vector<uint64_t> out;
    if (waited_ >= LONG_WAIT) return out;
    if (result_.ok())
      for (const auto& e : events_) out.push_back(e.token.value);
    return out;
  }

 private:
  bool asleep() const {
    const int tid = tid_.load();
    if (tid == 0) return false;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
    std::ifstream wchan(task + "/wchan");
    std::string where;
    std::getline(wchan, where);
    // Where the kernel hides the wait channel, the state alone must do.
    return where.empty() || where == "0" || where.find("epoll") != std::string::npos;
  }

  Poll poll_;
  Events events_{4};
  std::atomic<int> tid_{0};
  std::atomic<bool> done_{false};
  Result<std::size_t, IoError> result_ = std::size_t{0};
  std::chrono::steady_clock::duration waited_{};
  std::thread waiter_;
};

// The wake-up rules: a send to a poll asleep in the kernel wakes it; so does
// the last sender going away; and a timer registered on it bounds its sleep.
TEST(PollWakeUp, ASleepingPollIsWokenBySendsDisconnectionsAndTimers) {
  {
    SleepingPoll s;
    auto [tx, rx] = channel<int>().value();
    ASSERT_TRUE(s.poll().register_(rx, RX, Interest::read(), PollOpt::edge_triggered()).ok());
    s.start();
    std::thread([mine = std::move(tx)] { ASSERT_TRUE(mine.send(1).ok()); }).join();
    EXPECT_EQ(s.reported(), std::vector<uint64_t>{RX.value}) << "a send";
    EXPECT_EQ(rx.try_recv().value(), 1);
  }
  {
    SleepingPoll s;
    auto [tx, rx] = channel<int>().value();
    ASSERT_TRUE(s.poll().register_(rx, RX, Interest::read(), PollOpt::edge_triggered()).ok());
    s.start();
    std::thread([gone = std::move(tx)] {}).join();
    EXPECT_EQ(s.reported(), std::vector<uint64_t>{RX.value}) << "the last sender going";
    EXPECT_EQ(rx.try_recv().error(), RecvFailure::Disconnected);
  }
  {
    SleepingPoll s;
    auto timer = PollTimer<int>::create(PollTimer<int>::Options{1ms, 4, 4, {}}).value();
    ASSERT_TRUE(s.poll().register_(timer, RX, Interest::read(), PollOpt::edge_triggered()).ok());
    ASSERT_TRUE(timer.set_timeout(30ms, 5).ok());
    s.start();
    EXPECT_EQ(s.reported(), std::vector<uint64_t>{RX.value}) << "a timer";
    EXPECT_EQ(timer.poll(), 5);
  }
}

// The receiver registers, re-registers, deregisters and registers again,
// in turn under two tokens, while eight threads send: whatever the
// interleaving, a message sent while the channel is registered is reported,
// and a channel registered while it holds messages is reported at once; so
// every message arrives although the reader waits with no time-out.
TEST(PollWakeUp, RegistrationChangesRacingWithSendsStrandNothing) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 3000;
  constexpr Token OTHER{2};
  auto poll = std::move(Poll::create()).value();
  auto [tx, rx] = channel<Numbered>().value();
  ASSERT_TRUE(poll.register_(rx, RX, Interest::read(), PollOpt::edge_triggered()).ok());
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, mine = tx] {
      for (int i = 0; i < kPerSender; ++i) {
        ASSERT_TRUE(mine.send(Numbered{s, i}).ok());
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  { auto last = std::move(tx); }

  int received = 0;
  uint64_t step = 0;
  Token current = RX;
  bool disconnected = false;
  Events events(4);
  while (!disconnected) {
    const auto began = std::chrono::steady_clock::now();
    auto n = poll.poll(events, LONG_WAIT);
    ASSERT_TRUE(n.ok());
    ASSERT_LT(std::chrono::steady_clock::now() - began, LONG_WAIT) << "stranded after " << received << " messages";
    for (const auto& e : events) {
      ASSERT_EQ(e.token, current);
      auto r = rx.try_recv();
      if (!r.ok() && r.error() == RecvFailure::Disconnected) {
        disconnected = true;
        break;
      }
      if (r.ok()) ++received;
      switch (++step % 3) {
        case 0:  // leave and come back under the other token
          ASSERT_TRUE(poll.deregister(rx).ok());
          current = current == RX ? OTHER : RX;
          ASSERT_TRUE(poll.register_(rx, current, Interest::read(), PollOpt::edge_triggered()).ok());
          break;
        case 1:  // one-shot for a while
          ASSERT_TRUE(poll.reregister(rx, current, Interest::read(), PollOpt::edge_oneshot()).ok());
          break;
        default:
          ASSERT_TRUE(poll.reregister(rx, current, Interest::read(), PollOpt::edge_triggered()).ok());
      }
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kPerSender);
}

}  // namespace
