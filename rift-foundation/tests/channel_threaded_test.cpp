#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <vector>

#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/poll.hpp"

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

}  // namespace
