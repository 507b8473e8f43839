// A running node configured and inspected through its two services: real
// libthrift clients on loopback, one connection per configuration call,
// against the node's own loop with stub components.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/Thrift.h>

#include "rift_foundation/thrift_server.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/loop_node.hpp"
#include "support/stub_components.hpp"
#include "support/thrift_clients.hpp"

namespace {

using namespace std::chrono_literals;
namespace runtime = rift_foundation::runtime;
using rift_node::runhelpers::ComponentKind;
using rift_node::runhelpers::Constructors;
using rift_node_test::ConfigConnection;
using rift_node_test::HeldLinks;
using rift_node_test::LoopNode;
using rift_node_test::StateConnection;
using rift_node_test::Stubs;

// These are the error codes the configuration service puts in a result's error field, and the
// tests compare against them.
constexpr int64_t NODEALREADYCREATED = -4;
constexpr int64_t LINKALREADYCREATED = -6;
constexpr int64_t INVALIDMTUSIZE = -16;
constexpr int64_t INTERNALERROR = -100;

// Only the interface name and local link id are filled in. __set_ also marks local_link_id as set
// in the struct's __isset.
config_idl::LinkCreationParameters link(std::string name, int32_t local_link_id) {
  config_idl::LinkCreationParameters p;
  p.interface_name = std::move(name);
  p.__set_local_link_id(local_link_id);
  return p;
}

class NodeServicesTest : public ::testing::Test {
 protected:
  // Both ports are picked free before the node starts and kept in members, since every helper
  // opens its own connection to them.
  void SetUp() override {
    LoopNode::Options options;
    options.logger = capture.logger();
    options.state_port = rift_test::free_tcp_port();
    options.config_port = rift_test::free_tcp_port();
    // Not the default: a link must announce what its node announces.
    options.capabilities.flood_reduction = false;
    // refuse is read here, after any subclass constructor has set it, so NodeServicesRearmTest's
    // hook reaches the node.
    options.refuse = refuse;
    state_port = *options.state_port;
    config_port = *options.config_port;
    node.emplace(options, ctors);
    // If the node gives no first answer, the test stops in SetUp. The server instance read after
    // that is passed on every call.
    ASSERT_TRUE(node->next_answer().has_value());
    serverid = static_cast<int64_t>(node->server_instance());
  }

  // Each call opens a new ConfigConnection, which lasts only for that statement, so every
  // configuration call uses its own connection.
  config_idl::NodeCreationResult create_node(int64_t systemid, int16_t level = 3) {
    config_idl::NodeCreationParameters p;
    p.__set_name("n1");
    p.systemid = systemid;
    p.__set_level(level);
    config_idl::NodeCreationResult r;
    ConfigConnection(config_port)->create_node(r, serverid, p);
    return r;
  }
  config_idl::LinkCreationResult create_link(config_idl::LinkCreationParameters p) {
    config_idl::LinkCreationResult r;
    ConfigConnection(config_port)->create_link(r, serverid, p);
    return r;
  }
  // An empty LinkIDSelection is passed; the result maps link id to status.
  std::map<int32_t, state_idl::LinkStatus> links_status() {
    state_idl::LinksStatusResult r;
    StateConnection(state_port)->get_links_status(r, serverid, state_idl::LinkIDSelection{});
    return r.result;
  }

  // Counts matching lines, not occurrences, so a line mentioning the text twice counts once.
  std::size_t lines_containing(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& b : capture.bodies()) n += b.find(text) != std::string::npos;
    return n;
  }

  // Capturing at Debug keeps lines below info as well.
  rift_test::LogCapture capture{runtime::Level::Debug};
  std::function<std::optional<rift_foundation::IoError>(rift_node::Refusable)> refuse;
  Stubs stubs;
  HeldLinks held;
  // ctors is initialized after stubs and held because of declaration order, and node is declared
  // last so it is built from them in SetUp.
  Constructors ctors = held.wrap(stubs.constructors());
  uint16_t state_port = 0;
  uint16_t config_port = 0;
  int64_t serverid = 0;
  std::optional<LoopNode> node;
};

TEST_F(NodeServicesTest, CreateNodeIsShownByTheStateServiceEvenUnderATightReader) {
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  // The reader asks for the node status in a loop while the node is being created, so creation
  // runs under constant reads.
  std::thread reader([&] {
    StateConnection c(state_port);
    while (!done) {
      state_idl::NodeStatusResult r;
      try {
        c->get_node_status(r, serverid);
      } catch (const apache::thrift::TApplicationException&) {
        // "WouldBlock": the node was writing the status; asked again.
      }
      ++reads;
    }
  });
  while (reads == 0) std::this_thread::sleep_for(1ms);
  const auto created = create_node(42);
  EXPECT_TRUE(created.__isset.systemid);
  EXPECT_EQ(created.systemid, 42);
  done = true;
  reader.join();
  // Creating the node constructs eight stub components.
  ASSERT_TRUE(stubs.wait_constructed(8));

  state_idl::NodeStatusResult status;
  StateConnection(state_port)->get_node_status(status, serverid);  // nobody writes the status now
  ASSERT_TRUE(status.__isset.result);
  EXPECT_EQ(status.result.systemid, 42);
  EXPECT_EQ(status.result.level, 3);

  // The configuration service cannot start a node twice.
  const auto again = create_node(43);
  EXPECT_TRUE(again.__isset.error);
  EXPECT_EQ(again.error, NODEALREADYCREATED);
  // The refused second creation constructs nothing more, and the status still shows the first
  // system id.
  EXPECT_EQ(stubs.constructed().size(), 8u);
  StateConnection(state_port)->get_node_status(status, serverid);
  EXPECT_EQ(status.result.systemid, 42);
}

// One configuration call and one state call are made, and each service's scheduling line must show
// request 1.
TEST_F(NodeServicesTest, RequestIdsOfEachServiceStartAtOne) {
  (void)create_node(7);
  (void)links_status();
  std::vector<std::string> scheduled;
  for (const auto& b : capture.bodies()) {
    const auto at = b.find("thrift server scheduling request ");
    if (at == std::string::npos) continue;
    // The phrase is 33 characters long, so the digits start at at + 33. If no non-digit follows,
    // npos makes substr keep the rest of the line.
    const auto digits = b.find_first_not_of("0123456789", at + 33);
    scheduled.push_back(b.substr(at, digits - at));
  }
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0], "thrift server scheduling request 1");
  EXPECT_EQ(scheduled[1], "thrift server scheduling request 1");
}

TEST_F(NodeServicesTest, LinksAreCreatedOnceUnderTheirIdAndShownDown) {
  // A link asked for before any node exists fails with INTERNALERROR and logs one "peer creation
  // problem" line.
  const auto early = create_link(link("eth0", 5000));
  EXPECT_EQ(early.error, INTERNALERROR);
  EXPECT_EQ(lines_containing("peer creation problem: "), 1u);

  ASSERT_TRUE(create_node(42).__isset.systemid);
  const auto created = create_link(link("eth0", 5000));
  ASSERT_TRUE(created.__isset.linkid) << created.error;
  EXPECT_EQ(created.linkid, 5000);

  auto small = link("eth1", 5001);
  small.__set_mtu_size(100);
  const auto refused = create_link(small);
  EXPECT_EQ(refused.error, INVALIDMTUSIZE);
  // The same link id under another interface name is refused as a duplicate.
  const auto duplicate = create_link(link("eth2", 5000));
  EXPECT_EQ(duplicate.error, LINKALREADYCREATED);

  const auto links = links_status();
  ASSERT_EQ(links.size(), 1u);
  const auto& status = links.at(5000);
  EXPECT_EQ(status.name, "eth0");
  EXPECT_FALSE(status.up);
  // The link shows flood_reduction false, following the node's capabilities set in SetUp.
  ASSERT_TRUE(status.capabilities.__isset.flood_reduction);
  EXPECT_FALSE(status.capabilities.flood_reduction);
  // Eight components plus the one eth0 peer; the refused links built no peer.
  EXPECT_TRUE(stubs.wait_constructed(9));  // the components and one peer
}

TEST_F(NodeServicesTest, TenClientsConnectingAtOnceAreAllAnswered) {
  constexpr int clients = 10;
  // The barrier releases all ten threads together, so their connections arrive at the same time.
  std::barrier start(clients);
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ConfigConnection c(config_port);
      if (c->get_server_instance() == serverid) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, clients);
}

TEST_F(NodeServicesTest, ConnectionsThatNeverForwardLeaveNoContextBehind) {
  // 5000 raw connections are opened and each is dropped at the end of its iteration without
  // sending anything.
  for (int i = 0; i < 5000; ++i) {
    auto c = rift_foundation::thrift_server::TcpStream::connect(rift_foundation::net::SocketAddrV4::loopback(config_port));
    ASSERT_TRUE(c.ok()) << i;
  }
  // Connections are accepted in order and served one at a time: once a
  // later call is answered, every one before it was refused or served.
  // A call that finds the server's queue full is closed; it is made again.
  const auto schema_version = [&]() -> std::optional<int64_t> {
    // Up to 300 tries, 100 ms apart: about 30 s for the backlog of idle connections to clear.
    for (int attempt = 0; attempt < 300; ++attempt) {
      try {
        return ConfigConnection(config_port)->get_schema_version();
      } catch (const apache::thrift::TException&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(schema_version(), 4000);
  bool drained = false;
  // Polls for up to about 30 s until no config task is pending; the second schema call then checks
  // that the drained server still answers.
  for (int i = 0; i < 3000 && !drained; ++i) {
    drained = node->pending_config_tasks() == 0;
    if (!drained) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(drained) << node->pending_config_tasks();
  EXPECT_EQ(schema_version(), 4000);
}

TEST_F(NodeServicesTest, DestroyNodeAnswersTheSystemIdentifierThenTheNodeStops) {
  ASSERT_TRUE(create_node(42).__isset.systemid);
  config_idl::NodeCreationResult destroyed;
  ConfigConnection(config_port)->destroy_node(destroyed, serverid);
  ASSERT_TRUE(destroyed.__isset.systemid);
  EXPECT_EQ(destroyed.systemid, 42);
  // Destroying the node ends its loop with a normal exit after the answer is sent.
  EXPECT_EQ(node->end_text(), "NormalExit");
}

// Connections whose handler answers the client without the node (methods
// not offered, a wrong server instance) end without a request: a client's
// affair, logged as such, and their contexts go with them.
TEST_F(NodeServicesTest, ConnectionsEndingWithoutARequestAreNoCriticalMatter) {
  // The first three calls are methods the handler does not offer and raise TApplicationException;
  // the block after them uses a wrong server instance and gets an error in the result.
  const std::vector<std::function<void(ConfigConnection&)>> calls = {
      [&](ConfigConnection& c) {
        config_idl::LinkStartResult r;
        c->destroy_link(r, serverid, 7);
      },
      [&](ConfigConnection& c) {
        config_idl::NodeCreationResult r;
        c->modify_node_flags(r, serverid, config_idl::NodeFlags{});
      },
      [&](ConfigConnection& c) {
        config_idl::LinkPropertyChangeResult r;
        c->change_link_properties(r, serverid, 7, link("eth0", 7));
      },
  };
  for (const auto& call : calls) {
    ConfigConnection c(config_port);
    EXPECT_THROW(call(c), apache::thrift::TApplicationException);
  }
  {
    config_idl::NodeCreationResult wrong;
    ConfigConnection(config_port)->destroy_node(wrong, serverid + 1);
    EXPECT_TRUE(wrong.__isset.error);
  }
  // One "ended without a request" line is expected per connection: the three unoffered calls plus
  // the wrong-instance call.
  const std::size_t connections = calls.size() + 1;
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = lines_containing(" ended without a request") == connections && node->pending_config_tasks() == 0;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << lines_containing(" ended without a request") << " " << node->pending_config_tasks();
  for (const auto& line : capture.bodies()) {
    // rfind(text, 0) == 0 tests for a prefix, so no line may start with CRIT.
    EXPECT_NE(line.rfind("CRIT", 0), 0u) << line;
    if (line.find(" ended without a request") != std::string::npos) {
      EXPECT_EQ(line.rfind("INFO thrift config task ThriftConfigTaskID(", 0), 0u) << line;
    }
  }
  EXPECT_EQ(lines_containing("thrift config task read error"), 0u);
  // The node takes requests as before.
  EXPECT_EQ(ConfigConnection(config_port)->get_server_instance(), serverid);
}

class NodeServicesRearmTest : public NodeServicesTest {
 protected:
  NodeServicesRearmTest() {
    // Only the ConfigTaskRearm point is refused, with ENOMEM; every other refusable point gets
    // nullopt and goes ahead.
    refuse = [](rift_node::Refusable what) -> std::optional<rift_foundation::IoError> {
      if (what != rift_node::Refusable::ConfigTaskRearm) return std::nullopt;
      return rift_foundation::IoError::from_errno(ENOMEM);
    };
  }
};

// A request read when its connection's channel cannot be re-armed is still
// carried out and answered; the failure is reported after it.
TEST_F(NodeServicesRearmTest, ARequestReadWithAFailedRearmIsStillAnswered) {
  EXPECT_EQ(ConfigConnection(config_port)->get_server_instance(), serverid);
  const auto created = create_node(42);
  ASSERT_TRUE(created.__isset.systemid) << created.error;
  EXPECT_EQ(created.systemid, 42);
  // Two configuration calls are made in this test, so two rearm warnings are expected, each after
  // its call was answered.
  EXPECT_EQ(lines_containing("WARN thrift config task read error: CannotMIORegister("), 2u);
}

}  // namespace
