// Stands in for the node, SPF and the Redis mirror around one RIB thread:
// holds the far end of each of its links and runs the thread on a thread of
// its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_rib/lib.hpp"
#include "support/log_capture.hpp"

namespace rift_test {

namespace rib_h {
namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
using rift_rib::RIB;
using rift_rib::RIBError;
}  // namespace rib_h

// The next message within the time given, waiting on a poll of its own.
template <class T>
std::optional<T> recv_within(rift_foundation::runtime::Receiver<T>& rx, std::chrono::milliseconds timeout) {
  namespace rt = rift_foundation::runtime;
  // A new poll per call watches only this receiver and is level-triggered, so a message that stays
  // queued keeps it ready. If the poll cannot be set up, no message is returned.
  auto poll = rt::Poll::create();
  if (!poll.ok()) return std::nullopt;
  if (!poll.value().register_(rx, rt::Token{1}, rt::Interest::read(), rt::PollOpt::level_triggered()).ok()) {
    return std::nullopt;
  }
  rt::Events events(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A queued message is taken before any wait. The poll's own result is ignored because the loop
    // checks the receiver again and recomputes the time left.
    if (auto m = rx.try_recv(); m.ok()) return std::move(m).value();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline has passed with no message.
    if (left.count() <= 0) return std::nullopt;
    (void)poll.value().poll(events, left);
  }
}

// The default wait for each expected message.
inline constexpr std::chrono::seconds PATIENCE{5};

// The RIB runs on thread; its result reaches exit through a promise that the thread sets when run
// returns.
struct RibHarness {
  using FromRIB = rib_h::ipc::FromRIBIPCMessage;
  LogCapture logs;
  // Statistics shared with the RIB through its options.
  std::shared_ptr<rift_rib::SharedRoutingTableStatistics> shared = std::make_shared<rift_rib::SharedRoutingTableStatistics>();
  std::optional<rib_h::ipc::ChannelPair<rib_h::ipc::FromNodeIPCMessage, FromRIB>> node;
  std::optional<rib_h::ipc::ChannelPair<rib_h::ipc::FromSPFIPCMessage, FromRIB>> spf;
  std::optional<rib_h::ipc::ChannelPair<rib_h::ipc::FromRIBOnRedisIPCMessage, FromRIB>> mirror;
  std::future<rib_h::RIBError> exit;
  std::thread thread;

  explicit RibHarness(rift_rib::SharedRedis redis = nullptr, bool dump = false) {
    namespace ipc = rib_h::ipc;
    // In link_pair<FromRIB, X>, the first end goes into the RIB and the second stays here to send
    // X and receive FromRIB.
    auto n = ipc::link_pair<FromRIB, ipc::FromNodeIPCMessage>().value();
    auto s = ipc::link_pair<FromRIB, ipc::FromSPFIPCMessage>().value();
    auto p = ipc::link_pair<FromRIB, ipc::FromRIBOnRedisIPCMessage>().value();
    node.emplace(std::move(n.second));
    spf.emplace(std::move(s.second));
    mirror.emplace(std::move(p.second));
    // The two prefixes are the same strings the mirror harness uses for statistics and keys.
    rib_h::RIB::Options options{"rib1", 0x1001, shared, std::move(redis), "7#00001001/", "9#00001001/", dump};
    auto created = rib_h::RIB::create(logs.logger(), std::move(options), std::move(n.first), std::move(s.first),
                                      std::move(p.first));
    EXPECT_TRUE(created.ok());
    std::promise<rib_h::RIBError> done;
    exit = done.get_future();
    // The RIB is moved into the thread and run consumes it; its returned error becomes the value
    // of the future.
    thread = std::thread([rib = std::move(created).value(), done = std::move(done)]() mutable {
      done.set_value(std::move(rib).run());
    });
  }
  // A test that did not join leaves the thread running. MoveToIdle then Quit let run return so
  // join does not block. Send failures are ignored, since the thread may already have stopped.
  ~RibHarness() {
    if (thread.joinable()) {
      (void)node->tx().send(rib_h::ipc::MoveToIdle{});
      (void)node->tx().send(rib_h::ipc::Quit{});
      thread.join();
    }
  }

  void to_spf_end_expect_up() {
    // RIBUp must be the first message the RIB sends towards SPF.
    auto up = recv_within(spf->rx(), PATIENCE);
    ASSERT_TRUE(up.has_value());
    ASSERT_TRUE(up->is<FromRIB::RIBUp>());
  }
  void download(rib_h::ipc::SPF2RIB message) {
    ASSERT_TRUE(spf->tx().send(rib_h::ipc::FromSPFIPCMessage(std::move(message))).ok());
  }
  void from_node(rib_h::ipc::FromNodeIPCMessage message) { ASSERT_TRUE(node->tx().send(std::move(message)).ok()); }

  // MoveToIdle, the idle answer, Quit; the thread's result.
  rib_h::RIBError shut_down() {
    from_node(rib_h::ipc::MoveToIdle{});
    // The idle answer is checked with EXPECT, so Quit and the join still run when it is missing.
    auto idle = recv_within(node->rx(), PATIENCE);
    EXPECT_TRUE(idle.has_value() && idle->is<rib_h::ipc::Idle2Node>());
    from_node(rib_h::ipc::Quit{});
    return join();
  }
  rib_h::RIBError join() {
    // Blocks until run has returned; the future is then ready.
    thread.join();
    return exit.get();
  }

  // The next route or next-hop hand-over to the mirror; statistics skipped.
  std::optional<FromRIB> next_change(std::chrono::milliseconds patience = PATIENCE) {
    // One deadline covers the whole call. Each receive waits only for the time left, so skipping
    // statistics cannot stretch the wait past patience.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = recv_within(mirror->rx(), left);
      if (!m) return std::nullopt;
      // Statistics read here are discarded and never reach next_statistics.
      if (!m->is<FromRIB::RIBStatistics>()) return m;
    }
  }
  std::optional<rift_foundation::models::statistics::RoutingTableStatistics> next_statistics(
      std::chrono::milliseconds patience = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = recv_within(mirror->rx(), left);
      if (!m) return std::nullopt;
      // Route and next-hop messages read while looking for statistics are discarded.
      if (auto* s = m->get<FromRIB::RIBStatistics>()) return s->statistics;
    }
  }

  std::size_t count_lines(std::string_view text) const {
    std::size_t n = 0;
    // The bool adds 0 or 1, so this counts matching lines, not occurrences within a line.
    for (const auto& line : logs.bodies()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits until a log line holds the text.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds patience = PATIENCE) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_lines(text) > 0) return true;
      // Checks the captured lines every 10 ms until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace rift_test
