// Cost of the thread-per-component design: message round trips between two
// threads over readiness-signalling channels (against a plain mutex and
// condition-variable queue), a burst of messages to a thread that is busy
// reading them, and how long a thread blocked on its poll takes to wake
// after a send.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/poll.hpp"

using namespace rift_foundation::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Token IN{1};

// One message per readiness event, re-armed after each read, as every
// component thread reads its channels.
template <class T>
T wait_one(Poll& poll, Events& events, Receiver<T>& rx) {
  for (;;) {
    auto r = rx.try_recv();
    (void)poll.reregister(rx, IN, Interest::read(), PollOpt::edge_triggered());
    if (r.ok()) return std::move(r).value();
    (void)poll.poll(events);
  }
}

// A thread that answers every message on its own poll; a negative value ends it.
template <class T, class Reply>
std::thread echo(Receiver<T> rx, Sender<T> tx, Reply reply) {
  return std::thread([rx = std::move(rx), tx = std::move(tx), reply]() mutable {
    auto poll = std::move(Poll::create()).value();
    (void)poll.register_(rx, IN, Interest::read(), PollOpt::edge_triggered());
    Events events(16);
    for (;;) {
      T m = wait_one(poll, events, rx);
      if (m < 0) return;
      (void)tx.send(reply(m));
    }
  });
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  auto [to_tx, to_rx] = channel<int64_t>().value();
  auto [back_tx, back_rx] = channel<int64_t>().value();
  auto peer = echo(std::move(to_rx), std::move(back_tx), [](int64_t m) { return m + 1; });
  auto poll = std::move(Poll::create()).value();
  (void)poll.register_(back_rx, IN, Interest::read(), PollOpt::edge_triggered());
  Events events(16);
  int64_t n = 0;
  for (auto _ : state) {
    (void)to_tx.send(n);
    n = wait_one(poll, events, back_rx);
  }
  (void)to_tx.send(-1);
  peer.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime();

// The baseline: a mutex-guarded deque with a condition variable each way.
struct CondvarQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int64_t> q;
  void push(int64_t v) {
    {
      std::lock_guard l(m);
      q.push_back(v);
    }
    cv.notify_one();
  }
  int64_t pop() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return !q.empty(); });
    auto v = q.front();
    q.pop_front();
    return v;
  }
};

void BM_CondvarRoundTrip(benchmark::State& state) {
  CondvarQueue to, back;
  std::thread peer([&] {
    for (;;) {
      auto m = to.pop();
      if (m < 0) return;
      back.push(m + 1);
    }
  });
  int64_t n = 0;
  for (auto _ : state) {
    to.push(n);
    n = back.pop();
  }
  to.push(-1);
  peer.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CondvarRoundTrip)->UseRealTime();

// The thread's context switches so far, voluntary and not.
int64_t context_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// A burst of 1,000 messages to a receiver that reads them as a component
// does (one per readiness event, re-registering after each) and does a
// little work for each, so that the burst finds it busy. The receiver
// answers the last message of the burst with its own context-switch count.
void BM_ChannelBurst(benchmark::State& state) {
  constexpr int64_t BURST = 1000;
  auto [to_tx, to_rx] = channel<int64_t>().value();
  auto [back_tx, back_rx] = channel<int64_t>().value();
  std::thread receiver([rx = std::move(to_rx), tx = std::move(back_tx)]() mutable {
    auto poll = std::move(Poll::create()).value();
    (void)poll.register_(rx, IN, Interest::read(), PollOpt::edge_triggered());
    Events events(16);
    for (;;) {
      const int64_t m = wait_one(poll, events, rx);
      if (m < 0) return;
      for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(i);
      if (m == BURST - 1) (void)tx.send(context_switches());
    }
  });
  auto poll = std::move(Poll::create()).value();
  (void)poll.register_(back_rx, IN, Interest::read(), PollOpt::edge_triggered());
  Events events(16);
  int64_t switches = 0;
  int64_t first = -1;
  for (auto _ : state) {
    for (int64_t i = 0; i < BURST; ++i) (void)to_tx.send(i);
    const int64_t now = wait_one(poll, events, back_rx);
    if (first < 0) first = now;
    switches = now;
  }
  (void)to_tx.send(-1);
  receiver.join();
  state.SetItemsProcessed(state.iterations() * BURST);
  // Context switches of the receiver per message (the first burst's excluded).
  if (state.iterations() > 1)
    state.counters["receiver_switches_per_message"] =
        static_cast<double>(switches - first) / static_cast<double>((state.iterations() - 1) * BURST);
}
BENCHMARK(BM_ChannelBurst)->UseRealTime();

// From a send to the moment the thread blocked on its poll is running again.
void BM_PollWakeupLatency(benchmark::State& state) {
  auto [to_tx, to_rx] = channel<int64_t>().value();
  auto [back_tx, back_rx] = channel<int64_t>().value();
  auto peer = echo(std::move(to_rx), std::move(back_tx), [](int64_t) {
    return static_cast<int64_t>(Clock::now().time_since_epoch().count());
  });
  auto poll = std::move(Poll::create()).value();
  (void)poll.register_(back_rx, IN, Interest::read(), PollOpt::edge_triggered());
  Events events(16);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // let the peer block in its wait
    const auto sent = Clock::now();
    (void)to_tx.send(1);
    const int64_t woke = wait_one(poll, events, back_rx);
    state.SetIterationTime(std::chrono::duration<double>(Clock::duration(woke) - sent.time_since_epoch()).count());
  }
  (void)to_tx.send(-1);
  peer.join();
}
BENCHMARK(BM_PollWakeupLatency)->UseManualTime();

}  // namespace
