#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "rift_foundation/ipc.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "support/log_capture.hpp"

namespace rift_foundation::ipc {
// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace ipc_threaded_test {

namespace {

using runtime::Interest;
using runtime::PollOpt;
using runtime::Token;

constexpr Token NODE{1};
constexpr Token LSDB{2};

// A component's shutdown as the node drives it: MoveToIdle, the idle
// answer, the idle phase draining the other links, then Quit.
TEST(ChannelPairThreadTest, ComponentAnswersIdleDrainsItsLinksAndQuits) {
  rift_test::LogCapture cap;
  auto [node_side, spf_node_side] = link_pair<FromNodeIPCMessage, FromSPFIPCMessage>("node-1", "SPF").value();
  auto [lsdb_side, spf_lsdb_side] = link_pair<FromLSDBIPCMessage, FromSPFIPCMessage>().value();

  std::promise<std::string> exit_text;
  std::thread spf([&, node_pair = std::move(spf_node_side), lsdb_pair = std::move(spf_lsdb_side)]() mutable {
    const auto log = cap.logger();
    auto poll = std::move(runtime::Poll::create()).value();
    ASSERT_TRUE(poll.register_(node_pair.rx(), NODE, Interest::read(), PollOpt::edge_triggered()).ok());
    ASSERT_TRUE(poll.register_(lsdb_pair.rx(), LSDB, Interest::read(), PollOpt::edge_triggered()).ok());
    runtime::Events events(10);
    bool idle = false;
    while (!idle) {
      ASSERT_TRUE(poll.poll(events).ok());
      for (const auto& e : events) {
        if (e.token != NODE) continue;
        auto read = miochannelread::recv_on_token(log, NODE, node_pair.rx(), poll);
        if (read.message && read.message->is<MoveToIdle>()) idle = true;
      }
    }
    ASSERT_TRUE(node_pair.tx().send(Idle2Node{}).ok());
    miochannelread::IdleHandlers handlers{{LSDB, lsdb_pair}};
    exit_text.set_value(miochannelread::idle_until_quit(log, poll, NODE, node_pair.rx(), handlers).display());
  });

  // Messages that arrive before the idle answer is read are not it.
  ASSERT_TRUE(lsdb_side.tx().send(LSDB2Client{LSDB2Client::TIEsEOF{}}).ok());
  ASSERT_TRUE(node_side.tx().send(MoveToIdle{}).ok());
  auto poll = std::move(runtime::Poll::create()).value();
  ASSERT_TRUE(poll.register_(node_side.rx(), NODE, Interest::read(), PollOpt::edge_triggered()).ok());
  runtime::Events events(4);
  bool idle = false;
  while (!idle) {
    ASSERT_TRUE(poll.poll(events).ok());
    auto read = miochannelread::recv_on_token(cap.logger(), NODE, node_side.rx(), poll);
    if (read.message) idle = FromSPFIPCMessage::is_idle2node(std::move(*read.message));
  }

  // The idle phase throws these away, then sees its LSDB link close.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(lsdb_side.tx().send(LSDB2Client{LSDB2Client::TIEsEOF{}}).ok());
  { auto gone = std::move(lsdb_side); }
  ASSERT_TRUE(node_side.tx().send(Node2Peering{Node2Peering::StopInterface{}}).ok());
  ASSERT_TRUE(node_side.tx().send(Quit{}).ok());
  auto result = exit_text.get_future();
  spf.join();
  EXPECT_EQ(result.get(), "none");
}

}  // namespace
}  // namespace rift_foundation::ipc

}  // namespace ipc_threaded_test
