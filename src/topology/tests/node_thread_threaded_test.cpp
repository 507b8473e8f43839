/*
 * Checks that NodeThread::join yields what the body returned, turns a thrown exception into a
 * fixed text and leaves the handle unjoinable, and that dropping an unjoined handle waits for its
 * thread.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "topology/node_thread.hpp"

namespace rift::topology {
namespace {

struct EndCase {
  const char* what;
  std::function<NodeThreadResult()> body;
  // What join should yield: nullopt for a normal end, else the text.
  NodeThreadResult result;
};

TEST(NodeThread, JoinYieldsHowTheBodyEnded) {
  const std::vector<EndCase> cases = {
      {"normal end", [] { return NodeThreadResult(); }, std::nullopt},
      {"a text", [] { return NodeThreadResult("node n exited with NormalExit"); }, "node n exited with NormalExit"},
      {"an exception", []() -> NodeThreadResult { throw std::runtime_error("boom"); }, "node thread ended abnormally"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeThread thread = NodeThread::start(c.body);
    ASSERT_TRUE(thread.joinable());
    EXPECT_EQ(thread.join(), c.result);
    EXPECT_FALSE(thread.joinable());
  }
}

TEST(NodeThread, HandleDroppedUnjoinedWaitsForTheThread) {
  std::atomic<bool> ended = false;
  {
    // The 50 ms sleep keeps the body running when the handle leaves scope, so ended is true
    // afterwards only if destroying the handle waited. It is atomic because the thread writes it.
    NodeThread thread = NodeThread::start([&ended] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
      return NodeThreadResult();
    });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace rift::topology
