// Building a node: its listeners on 127.0.0.1, service records, loggers,
// instance identifier and the records its state service reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "rift_node/node.hpp"
#include "support/redis_server.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace node_construction_test {

namespace {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
using rift_node::CONFIG_SERVICE;
using rift_node::Node;
using rift_node::STATE_SERVICE;

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor opendir holds.
// These extras are the same on every call, so only differences between two counts are meaningful.
// The result is 0 when the directory cannot be opened.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// 0 when a TCP connection to 127.0.0.1:port is accepted, else errno.
int connect_errno(uint16_t port) {
  // The socket is created with SOCK_CLOEXEC so it is not inherited across exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is read before close, which could overwrite it.
  const int e = r == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// Holds only the two channel ends that Node::create takes.
struct Channels {
  runtime::Receiver<ipc::FromTopologyIPCMessage> topology_rx;
  runtime::Sender<ipc::FromNodeIPCMessage> topology_tx;
};

Channels make_channels() {
  // The other two ends are left in the local bindings and destroyed when the function returns.
  auto [ttx, trx] = runtime::channel<ipc::FromTopologyIPCMessage>().value();
  auto [ntx, nrx] = runtime::channel<ipc::FromNodeIPCMessage>().value();
  return Channels{std::move(trx), std::move(ntx)};
}

// Builds a node with a discarding logger and the default capabilities; only the two service ports
// vary.
rift_foundation::Result<std::unique_ptr<Node>, rift_foundation::IoError> build(std::optional<uint16_t> state_port,
                                                                             std::optional<uint16_t> config_port) {
  auto c = make_channels();
  return Node::create(runtime::Logger::discard(), std::move(c.topology_rx), std::move(c.topology_tx), false,
                      std::nullopt, false, false, state_port, config_port,
                      rift_node::NodeCapabilities::default_capabilities());
}

// Returns nullopt for a service without a listener. Otherwise it returns the port actually bound,
// which differs from the configured one when that was 0.
std::optional<uint16_t> listening_port(const Node& node, std::size_t index) {
  const auto& service = node.services[index];
  if (!service.listener) return std::nullopt;
  return service.listener->local_addr().value().port;
}

TEST(NodeConstruction, PortsOfTheTwoServices) {
  const uint16_t a = rift_test::free_tcp_port();
  // The loop draws again until the two ports differ, so the "both" case never asks for one port
  // twice.
  uint16_t b = rift_test::free_tcp_port();
  while (b == a) b = rift_test::free_tcp_port();
  struct Case {
    std::string what;
    std::optional<uint16_t> state;
    std::optional<uint16_t> config;
    bool state_listens;
    bool config_listens;
  };
  const std::vector<Case> cases = {
      {"no ports", std::nullopt, std::nullopt, false, false},
      {"state port only", a, std::nullopt, true, false},
      {"configuration port only", std::nullopt, b, false, true},
      {"both", a, b, true, true},
      {"port 0: the system chooses", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    auto channels = make_channels();
    // Counted after the channels exist, so the difference measures only what Node::create opened.
    const std::size_t before = open_descriptors();
    auto built = Node::create(runtime::Logger::discard(), std::move(channels.topology_rx),
                              std::move(channels.topology_tx), false, std::nullopt, false, false, c.state,
                              c.config, rift_node::NodeCapabilities::default_capabilities());
    ASSERT_TRUE(built.ok()) << c.what << ": " << built.error().to_string();
    const Node& node = **built;
    // Each listening service adds exactly one descriptor, and nothing else stays open.
    EXPECT_EQ(open_descriptors(), before + (c.state_listens ? 1 : 0) + (c.config_listens ? 1 : 0)) << c.what;
    // Checks both services against their own columns of the case.
    for (auto [index, listens, port] : {std::tuple{STATE_SERVICE, c.state_listens, c.state},
                                        std::tuple{CONFIG_SERVICE, c.config_listens, c.config}}) {
      const auto& service = node.services[index];
      EXPECT_EQ(service.port, port) << c.what;
      EXPECT_EQ(service.listener.has_value(), listens) << c.what;
      EXPECT_EQ(service.server.has_value(), listens) << c.what;
      EXPECT_EQ(service.request_counter, 0u);
      if (!listens) continue;
      const uint16_t bound = *listening_port(node, index);
      // A requested port of 0 lets the system pick, so only a non-zero request is compared with
      // the bound port.
      if (*port != 0) {
        EXPECT_EQ(bound, *port) << c.what;
      }
      EXPECT_NE(bound, 0) << c.what;
      // A value of 0 means the listener accepted a real TCP connection.
      EXPECT_EQ(connect_errno(bound), 0) << c.what;
      // The configuration service serves one connection at a time.
      EXPECT_EQ(service.server->serializes(), index == CONFIG_SERVICE) << c.what;
      // Service loggers carry an undefined nodeid, since no node has been configured yet.
      EXPECT_EQ(service.logger.pairs(),
                (runtime::KeyValues{{"nodeid", "undefined"}, {"subsystem", "thrift_services"}}));
    }
    // Service tokens: two consecutive fresh values, the configuration's first.
    EXPECT_EQ(node.services[STATE_SERVICE].token, node.services[CONFIG_SERVICE].token + 1) << c.what;
    // The configuration token is at least UniqueSystemID::FIRST; the state token is that value
    // plus one.
    EXPECT_GE(node.services[CONFIG_SERVICE].token, rift_extended_structures::uniqueid::UniqueSystemID::FIRST);
  }
}

TEST(NodeConstruction, EqualPortsFailAndLeaveNothingListening) {
  const uint16_t port = rift_test::free_tcp_port();
  const std::size_t before = open_descriptors();
  // The same port for both services makes the second bind fail.
  auto built = build(port, port);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().errnum, EADDRINUSE);
  // The failed build released the listener it had already opened.
  EXPECT_EQ(open_descriptors(), before);
  // The port is free again: nothing listens on it.
  EXPECT_EQ(connect_errno(port), ECONNREFUSED);
}

TEST(NodeConstruction, APortInUseByAnotherListenerIsRefused) {
  // Address reuse, never port reuse: a bound port stays the other's.
  auto first = build(0, std::nullopt);
  ASSERT_TRUE(first.ok());
  // `first` stays alive, so its state listener keeps this port bound while the second node tries
  // it for its configuration service.
  const uint16_t taken = *listening_port(**first, STATE_SERVICE);
  auto second = build(std::nullopt, taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().errnum, EADDRINUSE);
}

TEST(NodeConstruction, RecordsLoggersAndStateAfterConstruction) {
  auto channels = make_channels();
  rift_foundation::models::encoding::NodeCapabilities caps{false,
                                                           rift_foundation::models::encoding::LeafIndications::LEAF_ONLY};
  const auto before = rift_foundation::models::statistics::MilliSecsTimeStamp::now();
  // The parent logger's shard pair comes first in the node logger's pairs, ahead of the pairs the
  // node adds.
  auto built = Node::create(runtime::Logger::discard().child("shard", 1), std::move(channels.topology_rx),
                            std::move(channels.topology_tx), true, std::nullopt, true, true, std::nullopt,
                            std::nullopt, caps);
  ASSERT_TRUE(built.ok());
  const Node& node = **built;
  EXPECT_EQ(node.logger.pairs(), (runtime::KeyValues{{"shard", "1"}, {"nodeid", "undefined"}, {"subsystem", "node"}}));
  // The messaging logger has the node logger's pairs plus one more.
  EXPECT_EQ(node.messaging_logger.pairs(),
            (runtime::KeyValues{{"shard", "1"}, {"nodeid", "undefined"}, {"subsystem", "node"},
                                {"extensive", "messaging"}}));
  EXPECT_FALSE(node.name.has_value());
  EXPECT_FALSE(node.systemid.has_value());
  EXPECT_FALSE(node.configured_level.has_value());
  EXPECT_TRUE(node.peers.empty());
  EXPECT_TRUE(node.flat_flooding);
  EXPECT_TRUE(node.dump_statistics);
  EXPECT_TRUE(node.suppress_interface_routes);
  EXPECT_EQ(node.capabilities, caps);
  EXPECT_TRUE(node.tieheaderchanges.empty());
  EXPECT_TRUE(node.tieheaderremovals.empty());
  EXPECT_EQ(node.thrift_context.server_instance(), node.server_instance());
  // Before any configuration, the state service reads a default NodeStatus and zeroed request
  // counters.
  EXPECT_EQ(node.thrift_context.nodestatus()->read(), rift_foundation::models::services::NodeStatus{});
  const auto stats = node.thrift_context.nodestatistics()->read();
  EXPECT_EQ(stats.service_requests, 0);
  EXPECT_EQ(stats.service_requests_failed, 0);
  // The start time is at or after the timestamp taken before create, compared in whole seconds.
  EXPECT_GE(stats.started.secs, before.secs);
  // A version-4 UUID.
  EXPECT_EQ(node.uuid.bytes[6] >> 4, 4);
  // The top two bits of byte 8 are binary 10, the RFC 4122 variant.
  EXPECT_EQ(node.uuid.bytes[8] >> 6, 2);
}

TEST(NodeConstruction, InstanceUUIDsAndServerInstanceIdentifiers) {
  auto a = build(std::nullopt, std::nullopt);
  auto b = build(std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two nodes built in a row get different instance UUIDs.
  EXPECT_NE((*a)->uuid, (*b)->uuid);
  struct Case {
    rift_extended_structures::uniqueid::Uuid uuid;
    uint64_t server_instance;
  };
  const std::vector<Case> cases = {
      {{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, 4590},
      {{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, 65536},
      {{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, 0xaa00aa},
      {{}, 0},
  };
  // server_instance_of is a pure function of the UUID, checked against fixed expected values.
  for (const auto& c : cases) EXPECT_EQ(rift_node::server_instance_of(c.uuid), c.server_instance);
}

TEST(NodeConstruction, RedisKeyPrefixesFollowTheSystemIdentifier) {
  auto built = build(std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());
  Node& node = **built;
  struct Case {
    uint64_t systemid;
    std::string statistics;
    std::string encoding;
  };
  // The prefix is the tag ("7#" or "9#") followed by the systemid in lowercase hex, zero-padded to
  // at least 8 digits. Wider values are kept whole: 10 gives "0000000a", and 0x1000000000 gives
  // "1000000000".
  for (const auto& c : std::vector<Case>{{1, "7#00000001/", "9#00000001/"},
                                         {10, "7#0000000a/", "9#0000000a/"},
                                         {0x1000000000, "7#1000000000/", "9#1000000000/"}}) {
    node.systemid = c.systemid;
    EXPECT_EQ(node.statistics_prefix(), c.statistics);
    EXPECT_EQ(node.encoding_prefix(), c.encoding);
  }
  node.systemid = 10;
  // redis_key_prefix puts the given text in front of the padded systemid; with nullopt there is
  // nothing in front.
  EXPECT_EQ(node.redis_key_prefix("lead"), "lead0000000a/");
  EXPECT_EQ(node.redis_key_prefix(std::nullopt), "0000000a/");
}

TEST(NodeConstructionDeathTest, PrefixWithoutSystemIdentifierIsFatal) {
  auto built = build(std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());
  // EXPECT_DEATH runs the call in a child process, which must end with this message because
  // systemid is unset.
  EXPECT_DEATH((void)(*built)->statistics_prefix(), "No SystemID set for node");
}

}  // namespace

}  // namespace node_construction_test
