// The standalone node: started on a scoped thread of the test, configured
// through its configuration service and stopped by the starter or by the
// service; its real components run.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rift_foundation/thrift_server.hpp"
#include "standalone/standalone.hpp"
#include "support/free_port.hpp"
#include "support/loop_node.hpp"
#include "support/thrift_clients.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
using rift_node::ThreadScope;

// The starter's ends and the node's ends of the two channels.
struct Starter {
  // Creates the command and answer channels and holds all four ends in optionals. This lets start
  // move the node's three ends out while the test keeps to_node for stop.
  Starter() {
    auto commands = runtime::channel<ipc::FromTopologyIPCMessage>().value();
    auto answers = runtime::channel<ipc::FromNodeIPCMessage>().value();
    to_node.emplace(std::move(commands.first));
    node_commands.emplace(std::move(commands.second));
    node_answers.emplace(std::move(answers.first));
    from_node.emplace(std::move(answers.second));
  }
  // Moves out of node_commands, node_answers and from_node, so each Starter starts one node. The
  // logger discards output, the first optional argument is empty, and state and config are the
  // optional service ports.
  rift_foundation::Result<rift_node::ScopedThread, std::string> start(ThreadScope& scope, std::optional<uint16_t> state,
                                                                      std::optional<uint16_t> config) {
    return rift_node::standalone::start(scope, runtime::Logger::discard(), std::nullopt, std::move(*node_commands),
                                        std::move(*node_answers), std::move(*from_node), state, config);
  }
  std::optional<runtime::Sender<ipc::FromTopologyIPCMessage>> to_node;
  std::optional<runtime::Receiver<ipc::FromTopologyIPCMessage>> node_commands;
  std::optional<runtime::Sender<ipc::FromNodeIPCMessage>> node_answers;
  std::optional<runtime::Receiver<ipc::FromNodeIPCMessage>> from_node;
};

TEST(Standalone, AStatePortInUseEndsTheNodeBeforeItIsReady) {
  // Binding port 0 lets the OS pick a free port. The listener stays open, so that port is already
  // in use when the node tries to serve its state service on it.
  auto taken = rift_foundation::thrift_server::TcpListener::bind(rift_foundation::net::SocketAddrV4::loopback(0));
  ASSERT_TRUE(taken.ok());
  const uint16_t port = taken->local_addr()->port;
  ThreadScope scope;
  Starter starter;
  auto started = starter.start(scope, port, std::nullopt);
  ASSERT_FALSE(started.ok());
  // The node's creation error reaches start as a disconnection before the ready message, with the
  // OS error text carried through.
  EXPECT_EQ(started.error(),
            "cannot receive ready to receive from node: Disconnected: node creation failed with Address already in "
            "use (os error 98)");
  // Waits for the scoped node thread before the scope is destroyed.
  scope.join_all();
}

TEST(Standalone, StartThenStopThenJoinGivesNoResultText) {
  ThreadScope scope;
  Starter starter;
  auto started = starter.start(scope, std::nullopt, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error();
  // stop sends on to_node, and the node thread then ends normally with no result text.
  ASSERT_TRUE(rift_node::standalone::stop(*starter.to_node).ok());
  const auto& end = started.value().join();
  EXPECT_FALSE(end.abnormal);
  EXPECT_FALSE(end.result.has_value()) << *end.result;
  // The node has gone: a second stop cannot reach it.
  auto again = rift_node::standalone::stop(*starter.to_node);
  ASSERT_FALSE(again.ok());
  // The error is checked through ComponentError's debug form, which names the disconnected send.
  EXPECT_EQ(rift_foundation::ComponentError<ipc::FromTopologyIPCMessage>(again.error()).debug(),
            "SendError(Disconnected)");
}

TEST(Standalone, DestroyNodeThroughTheServiceEndsTheThreadWithoutResultText) {
  // Two free ports, one for the state service and one for the configuration service.
  const uint16_t state_port = rift_test::free_tcp_port();
  const uint16_t config_port = rift_test::free_tcp_port();
  ThreadScope scope;
  Starter starter;
  auto started = starter.start(scope, state_port, config_port);
  ASSERT_TRUE(started.ok()) << started.error();
  // The server instance id is fetched first and passed to both create_node and destroy_node.
  const int64_t serverid = rift_node_test::ConfigConnection(config_port)->get_server_instance();
  config_idl::NodeCreationParameters p;
  p.__set_name("standalone");
  p.systemid = 77;
  p.__set_level(2);
  config_idl::NodeCreationResult created;
  rift_node_test::ConfigConnection(config_port)->create_node(created, serverid, p);
  // Creation reports back the system id it was given. Destroying the node then ends its thread,
  // which join collects with no abnormal end and no result text.
  ASSERT_TRUE(created.__isset.systemid);
  EXPECT_EQ(created.systemid, 77);
  config_idl::NodeCreationResult destroyed;
  rift_node_test::ConfigConnection(config_port)->destroy_node(destroyed, serverid);
  ASSERT_TRUE(destroyed.__isset.systemid);
  EXPECT_EQ(destroyed.systemid, 77);
  const auto& end = started.value().join();
  EXPECT_FALSE(end.abnormal);
  EXPECT_FALSE(end.result.has_value()) << *end.result;
}

}  // namespace
