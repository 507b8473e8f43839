// A node with its real components and real peers, whose peerings are
// created, started, stopped and destroyed again and again as the topology
// does it: once the peers have gone idle and been collected, the process
// has the threads and descriptors it had before the first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/interface.hpp"
#include "rift_node/real_constructors.hpp"
#include "support/free_port.hpp"
#include "support/loop_node.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace peer_churn_threaded_test {

namespace {

using namespace std::chrono_literals;
namespace ipc = rift_foundation::ipc;
using rift_foundation::interface::Interface;
using IfRef = rift_foundation::routes::AsyncObjectRef<Interface>;

constexpr int CYCLES = 100;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

struct Counts {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts() { return {entries("/proc/self/task"), entries("/proc/self/fd")}; }

// Polls the counts until `done` holds for them, at most `patience`.
Counts wait_counts(const std::function<bool(const Counts&)>& done, std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  Counts now = counts();
  while (!done(now) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    now = counts();
  }
  return now;
}

IfRef interface_for(int32_t link) {
  rift_foundation::models::services::LinkCreationParameters p;
  p.interface_name = "if" + std::to_string(link);
  p.local_link_id = link;
  p.lie_rx_port = static_cast<int16_t>(rift_test::free_udp_port());
  p.lie_tx_port = static_cast<int16_t>(rift_test::free_udp_port());
  p.tie_rx_port = static_cast<int16_t>(rift_test::free_udp_port());
  auto created = Interface::create(std::move(p));
  EXPECT_TRUE(created.ok());
  return IfRef::from(std::move(created).value());
}

TEST(PeerChurn, DestroyedPeersLeaveNoThreadAndNoDescriptorOnceCollected) {
  rift_node_test::LoopNode node({}, rift_node::runhelpers::real_constructors());
  ASSERT_TRUE(node.next_answer().has_value());
  node.start_node("churn", 5);
  // The components are up once the count of threads holds still.
  Counts settled = counts();
  int still = 0;
  const Counts before = wait_counts(
      [&](const Counts& now) {
        still = now == settled ? still + 1 : 0;
        settled = now;
        return still >= 20;
      },
      120s);
  ASSERT_GE(still, 20);

  for (int32_t link = 1; link <= CYCLES; ++link) {
    ASSERT_TRUE(node.send(ipc::Configure{ipc::Configure::CreatePeeringFromInterface{interface_for(link)}}));
    ASSERT_TRUE(node.send(ipc::Configure{ipc::Configure::StartPeering{link}}));
    ASSERT_TRUE(node.send(ipc::Configure{ipc::Configure::StopPeering{link}}));
    ASSERT_TRUE(node.send(ipc::Configure{ipc::Configure::DestroyPeering{link}}));
  }
  // Collections come every 5 seconds.
  const Counts after = wait_counts(
      [&](const Counts& now) {
        return now.threads <= before.threads + 2 && now.descriptors <= before.descriptors + 2;
      },
      180s);
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.descriptors, before.descriptors + 2);
  EXPECT_FALSE(node.wait_end(0s).has_value());
  node.stop_node();
  EXPECT_EQ(node.end_text(), "NormalExit");
}

}  // namespace

}  // namespace peer_churn_threaded_test
