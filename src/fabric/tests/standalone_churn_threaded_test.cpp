// A standalone node driven by a client for a long while, as a user would
// drive it: link after link created on fresh ports, started, stopped, and
// asked to be destroyed (a method the configuration service answers
// itself, UNKNOWN_METHOD). Judged from outside through /proc and the
// state service: what a stopped link still holds is all that stays behind
// a cycle, and no client's call is a critical matter of the node.
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/program.hpp"
#include "support/session.hpp"
#include "support/thrift_clients.hpp"

namespace rift_fabric_test {
namespace {

using rift_node_test::ConfigConnection;
using rift_node_test::StateConnection;

constexpr int CYCLES = 300;

std::size_t entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct Counts {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};

Counts counts_of(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  return {entries(proc / "task"), entries(proc / "fd")};
}

// The counts once they have held still for a second: connections the
// service has answered are closed by its workers a moment later.
Counts settled_counts(pid_t pid) {
  Counts last = counts_of(pid);
  int still = 0;
  poll_until(
      [&] {
        const Counts now = counts_of(pid);
        still = now.threads == last.threads && now.descriptors == last.descriptors ? still + 1 : 0;
        last = now;
        return still >= 5;
      },
      PATIENCE);
  return last;
}

config_idl::LinkCreationParameters fresh_link(int32_t id) {
  config_idl::LinkCreationParameters p;
  p.interface_name = "if" + std::to_string(id);
  p.__set_local_link_id(id);
  p.__set_lie_rx_port(static_cast<int16_t>(rift_test::free_udp_port()));
  p.__set_lie_tx_port(static_cast<int16_t>(rift_test::free_udp_port()));
  p.__set_tie_rx_port(static_cast<int16_t>(rift_test::free_udp_port()));
  return p;
}

// One cycle; the problem met, or empty.
std::string cycle(uint16_t config_port, int64_t server, int32_t id) {
  config_idl::LinkCreationResult created;
  ConfigConnection(config_port)->create_link(created, server, fresh_link(id));
  if (!created.__isset.linkid) return "create_link answered " + std::to_string(created.error);
  config_idl::LinkStartResult started;
  ConfigConnection(config_port)->start_link(started, server, id);
  if (!started.__isset.linkid) return "start_link answered " + std::to_string(started.error);
  config_idl::LinkStartResult stopped;
  ConfigConnection(config_port)->stop_link(stopped, server, id);
  if (!stopped.__isset.linkid) return "stop_link answered " + std::to_string(stopped.error);
  try {
    config_idl::LinkStartResult destroyed;
    ConfigConnection(config_port)->destroy_link(destroyed, server, id);
    return "destroy_link answered";
  } catch (const apache::thrift::TApplicationException& e) {
    if (e.getType() != apache::thrift::TApplicationException::UNKNOWN_METHOD) return e.what();
  }
  return {};
}

TEST(StandaloneChurn, StoppedLinksHoldOnlyTheirOwnAndNoCallIsCritical) {
  const uint16_t state_port = rift_test::free_tcp_port();
  const uint16_t config_port = rift_test::free_tcp_port();
  Program rift({"-vv", "standalone", "-p", std::to_string(state_port) + "," + std::to_string(config_port), "-R",
                "3600"});
  int64_t server = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        try {
          server = ConfigConnection(config_port)->get_server_instance();
          return true;
        } catch (const apache::thrift::TException&) {
          return false;
        }
      },
      PATIENCE))
      << log_tail(rift);
  config_idl::NodeCreationParameters node;
  node.__set_name("churn");
  node.systemid = 77;
  node.__set_level(1);
  config_idl::NodeCreationResult created;
  ConfigConnection(config_port)->create_node(created, server, node);
  ASSERT_TRUE(created.__isset.systemid) << created.error << log_tail(rift);

  ASSERT_EQ(cycle(config_port, server, 1), "") << log_tail(rift);
  const Counts first = settled_counts(rift.pid());
  ASSERT_EQ(cycle(config_port, server, 2), "") << log_tail(rift);
  const Counts second = settled_counts(rift.pid());
  for (int32_t id = 3; id <= CYCLES; ++id) ASSERT_EQ(cycle(config_port, server, id), "") << id << log_tail(rift);
  const Counts last = settled_counts(rift.pid());

  // A stopped link can be started again: it keeps its thread and what that
  // needs. Every stopped link holds what the second one did, and the calls
  // of the cycles leave nothing beside them.
  const auto held = [&](std::size_t at_first, std::size_t at_second) {
    return static_cast<long>(at_first) + static_cast<long>(CYCLES - 1) * (static_cast<long>(at_second) -
                                                                            static_cast<long>(at_first));
  };
  EXPECT_EQ(second.threads - first.threads, 1u);
  EXPECT_NEAR(static_cast<long>(last.threads), held(first.threads, second.threads), 3);
  EXPECT_NEAR(static_cast<long>(last.descriptors), held(first.descriptors, second.descriptors), 3);

  // Calls that change nothing leave nothing, whether the node answers them
  // or the service does.
  for (int i = 0; i < CYCLES; ++i) {
    try {
      switch (i % 3) {
        case 0: {
          config_idl::LinkStartResult destroyed;
          ConfigConnection(config_port)->destroy_link(destroyed, server, 1);
          break;
        }
        case 1:
          ASSERT_EQ(ConfigConnection(config_port)->get_server_instance(), server);
          break;
        default: {
          config_idl::LinkStartResult stopped;
          ConfigConnection(config_port)->stop_link(stopped, server + 1, 1);
          ASSERT_TRUE(stopped.__isset.error);
        }
      }
    } catch (const apache::thrift::TApplicationException& e) {
      ASSERT_EQ(e.getType(), apache::thrift::TApplicationException::UNKNOWN_METHOD) << e.what();
    }
  }
  const Counts after_calls = settled_counts(rift.pid());
  EXPECT_NEAR(static_cast<long>(after_calls.threads), static_cast<long>(last.threads), 3);
  EXPECT_NEAR(static_cast<long>(after_calls.descriptors), static_cast<long>(last.descriptors), 3);

  state_idl::NodeStatusResult status;
  StateConnection(state_port)->get_node_status(status, server);
  ASSERT_TRUE(status.__isset.result) << status.error;
  EXPECT_EQ(status.result.systemid, 77);
  state_idl::LinksStatusResult links;
  StateConnection(state_port)->get_links_status(links, server, state_idl::LinkIDSelection{});
  EXPECT_EQ(links.result.size(), static_cast<std::size_t>(CYCLES));

  // Not one of these calls is a critical matter of the node.
  EXPECT_TRUE(log_lines_with(rift.log(), "CRIT").empty()) << log_tail(rift);
}

}  // namespace
}  // namespace rift_fabric_test
