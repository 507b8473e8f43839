// The configuration service end to end: a libthrift client on loopback
// against the served handlers, a test node loop answering by script.
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConfigService.h"
#include "rift_foundation/thrift_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_node.hpp"

namespace {

using namespace std::chrono_literals;
using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using rift_foundation::ipc::Node2ThriftConfigurationServer;
using rift_node_test::Configure;
using rift_node_test::FromNodeIPCMessage;
using rift_node_test::Script;
using rift_node_test::TestNode;
namespace services = rift_foundation::models::services;
namespace ts = rift_foundation::thrift_server;
using Code = services::ServiceErrorCode;

// One libthrift client connection.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    socket_ = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    // The 15-second receive timeout is longer than the node's default five-second answer timeout,
    // so in the timeout test the client reads the server's exception instead of giving up on its
    // own first.
    socket_->setRecvTimeout(15000);
    transport_ = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket_);
    client_ = std::make_unique<config_idl::ConfigServiceClient>(
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_));
    // The transport is opened last, after the client has been built over it; libthrift throws a
    // TTransportException here when nothing is listening on the port.
    transport_->open();
  }
  // Closing on destruction ends the connection, so the configuration server, which serves one
  // connection at a time, can go on to the next Connection a test opens.
  ~Connection() { transport_->close(); }
  // Both operators hand out the generated client, so a test writes `connection->create_node(...)`
  // as if it held the client itself.
  config_idl::ConfigServiceClient& operator*() { return *client_; }
  config_idl::ConfigServiceClient* operator->() { return client_.get(); }

 private:
  // The socket is kept apart from the transport because it is the only handle that takes the
  // receive timeout.
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::unique_ptr<config_idl::ConfigServiceClient> client_;
};

// Turns a NodeCreationResult into one comparable string: "error N" when the error branch is set,
// else "systemid N". For example, the StopNode answer NODESHUTTINGDOWN reads "error -2".
std::string shown(const config_idl::NodeCreationResult& r) {
  return r.__isset.error ? "error " + std::to_string(r.error) : "systemid " + std::to_string(r.systemid);
}
template <class R>
std::string shown_link(const R& r) {
  return r.__isset.error ? "error " + std::to_string(r.error) : "linkid " + std::to_string(r.linkid);
}

// What a call gave: its result, the application exception or the transport failure.
template <class F>
std::string outcome(F&& call) {
  // Any other exception type passes through and fails the test.
  try {
    return call();
  } catch (const TApplicationException& e) {
    // The libthrift type number comes first, then the quoted text. Type 1 is UNKNOWN_METHOD and
    // type 6 is INTERNAL_ERROR, which is how refused calls arrive below.
    return "exception " + std::to_string(e.getType()) + " \"" + e.what() + "\"";
  } catch (const TTransportException& e) {
    return std::string("transport ") + e.what();
  }
}

// Wraps a configuration-server answer in the message type a Script returns.
FromNodeIPCMessage answer(Node2ThriftConfigurationServer inner) { return FromNodeIPCMessage(std::move(inner)); }

// The node every test talks to unless it needs another script: it answers
// each request with the matching result.
Script matching_answers() {
  // Each request kind gets a fixed answer. Any kind not matched here, including the handshake that
  // get_server_instance and get_schema_version forward, gets Nothing.
  return [](const Configure& request) -> std::optional<FromNodeIPCMessage> {
    using N = Node2ThriftConfigurationServer;
    // Systemid 2 is the systemid node_parameters sets, so create_node reads back "systemid 2".
    if (request.is<Configure::StartNode>()) return answer(N::NodeCreationResult{{{services::NodeCreationResult::Systemid{2}}}});
    if (request.is<Configure::StopNode>())
      return answer(N::NodeDestructionResult{{{services::ServiceError{Code::NODESHUTTINGDOWN}}}});
    if (request.is<Configure::CreatePeeringFromParameters>())
      return answer(N::LinkCreationResult{{{services::LinkCreationResult::Linkid{7}}}});
    // `get` yields a pointer only when the request is a StartPeering. Its linkid is echoed, so the
    // answer follows whatever id the client sent.
    if (auto* start = request.get<Configure::StartPeering>())
      return answer(N::LinkStartResult{{{services::LinkStartResult::Linkid{start->linkid}}}});
    // LINKNOTFOUND arrives at the client as "error -8".
    if (request.is<Configure::StopPeering>())
      return answer(N::LinkStopResult{{{services::ServiceError{Code::LINKNOTFOUND}}}});
    return answer(N::Nothing{});
  };
}

// When `name` is empty, the name is left unset and the node reports it as "unknown". The level and
// capabilities go through __set_, which marks them present on the wire; systemid is assigned
// directly.
config_idl::NodeCreationParameters node_parameters(std::optional<std::string> name) {
  config_idl::NodeCreationParameters p;
  if (name) p.__set_name(*name);
  p.systemid = 2;
  p.__set_level(1);
  config_idl::NodeCapabilities caps;
  // Only flood_reduction is set, so the forwarded NodeCapabilities shows leaf_indications as None.
  caps.__set_flood_reduction(true);
  p.__set_capabilities(caps);
  return p;
}

TEST(ConfigServiceTest, ChangingMethodsForwardTheirRequestAndReturnTheNodesAnswer) {
  TestNode node({.script = matching_answers()});
  // The IDL takes the server instance as i64, so the unsigned value is cast once here and reused
  // by every row.
  const int64_t sid = static_cast<int64_t>(node.server_instance());
  struct Row {
    std::string what;
    std::function<std::string(Connection&)> call;
    std::string result;
    std::string request;  // what the node saw; empty: nothing
  };
  config_idl::LinkCreationParameters link;
  link.interface_name = "eth0";
  // Apart from the required interface_name, only mtu_size is set, so every other option of the
  // forwarded request shows None.
  link.__set_mtu_size(1500);
  const std::vector<Row> rows = {
      {"create_node",
       [&](Connection& c) {
         config_idl::NodeCreationResult r;
         c->create_node(r, sid, node_parameters("n1"));
         return shown(r);
       },
       "systemid 2", "StartNode(\"n1\", Some(1), 2, Some(NodeCapabilities { flood_reduction: Some(true), "
                     "leaf_indications: None }))"},
      {"create_node without a name; flags and reserved stay behind",
       [&](Connection& c) {
         auto p = node_parameters(std::nullopt);
         config_idl::NodeFlags flags;
         flags.__set_overload(true);
         p.__set_flags(flags);
         p.__set_reserved(9);
         // Clearing the __isset flags keeps level and capabilities off the wire, so the node sees
         // None for both. The flags and reserved fields that were set are not part of the
         // forwarded StartNode.
         p.__isset.level = false;
         p.__isset.capabilities = false;
         config_idl::NodeCreationResult r;
         c->create_node(r, sid, p);
         return shown(r);
       },
       "systemid 2", "StartNode(\"unknown\", None, 2, None)"},
      {"destroy_node",
       [&](Connection& c) {
         config_idl::NodeCreationResult r;
         c->destroy_node(r, sid);
         return shown(r);
       },
       "error -2", "StopNode"},
      {"create_link",
       [&](Connection& c) {
         config_idl::LinkCreationResult r;
         c->create_link(r, sid, link);
         return shown_link(r);
       },
       "linkid 7",
       "CreatePeeringFromParameters(LinkCreationParameters { interface_name: \"eth0\", local_link_id: None, "
       "lie_multicast_group: None, lie_rx_port: None, lie_tx_port: None, tie_rx_port: None, nonce: None, "
       "distance: None, mtu_size: Some(1500), bandwidth: None })"},
      {"start_link",
       [&](Connection& c) {
         config_idl::LinkStartResult r;
         c->start_link(r, sid, 5);
         return shown_link(r);
       },
       "linkid 5", "StartPeering(5)"},
      {"stop_link",
       [&](Connection& c) {
         config_idl::LinkStartResult r;
         c->stop_link(r, sid, 5);
         return shown_link(r);
       },
       "error -8", "StopPeering(5)"},
      {"create_node, wrong server instance",
       [&](Connection& c) {
         config_idl::NodeCreationResult r;
         // A server instance that is not the node's own is answered with -1 by the server itself;
         // the empty request column checks that nothing reached the node.
         c->create_node(r, sid + 1, node_parameters("n1"));
         return shown(r);
       },
       "error -1", ""},
      {"stop_link, wrong server instance",
       [&](Connection& c) {
         config_idl::LinkStartResult r;
         c->stop_link(r, 0, 5);
         return shown_link(r);
       },
       "error -1", ""},
      {"get_server_instance",
       [&](Connection& c) { return "instance " + std::to_string(c->get_server_instance()); },
       "instance " + std::to_string(sid), "Nothing"},
      {"get_schema_version",
       [&](Connection& c) { return "version " + std::to_string(c->get_schema_version()); }, "version 4000",
       "Nothing"},
  };
  for (const auto& row : rows) {
    // Requests accumulate over the whole test, so only those added after this count are this
    // row's.
    const auto before = node.requests().size();
    // Each row gets a fresh connection, which closes at the end of the iteration.
    Connection connection(node.port());
    EXPECT_EQ(outcome([&] { return row.call(connection); }), row.result) << row.what;
    const auto requests = node.requests();
    // Converts `before` to the iterator difference type so the slice starts just past the earlier
    // rows' requests.
    const std::vector<std::string> seen(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
    EXPECT_EQ(seen, row.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.request})
        << row.what;
  }
}

// Answers of the wrong variant or kind are turned into the result code -100 rather than an
// exception.
TEST(ConfigServiceTest, UnexpectedOrMissingAnswersBecomeResultCodes) {
  using N = Node2ThriftConfigurationServer;
  struct Row {
    std::string what;
    std::optional<FromNodeIPCMessage> answer;
    std::string result;
  };
  std::vector<Row> rows;
  // The variant here is a LinkStartResult, although create_link expects a LinkCreationResult.
  rows.push_back({"another result variant", answer(N::LinkStartResult{{{services::LinkStartResult::Linkid{7}}}}),
                  "error -100"});
  rows.push_back({"the handshake answer", answer(N::Nothing{}), "error -100"});
  rows.push_back({"a message of another kind", FromNodeIPCMessage(rift_foundation::ipc::Quit{}), "error -100"});
  for (auto& row : rows) {
    // A fresh node per row, whose script hands back that row's answer to the create_link request.
    TestNode node({.script = [&](const Configure&) { return std::move(row.answer); }});
    Connection connection(node.port());
    EXPECT_EQ(outcome([&] {
                config_idl::LinkCreationResult r;
                config_idl::LinkCreationParameters link;
                link.interface_name = "eth0";
                connection->create_link(r, static_cast<int64_t>(node.server_instance()), link);
                return shown_link(r);
              }),
              row.result)
        << row.what;
  }
}

// The first forwarded call succeeds; later calls on the same connection are refused with
// INTERNAL_ERROR (type 6), and each refusal is logged.
TEST(ConfigServiceTest, ASecondForwardedCallOnTheSameConnectionCannotReachTheNode) {
  rift_test::LogCapture log(rift_foundation::runtime::Level::Error);
  TestNode node({.script = matching_answers(), .logger = log.logger()});
  Connection connection(node.port());
  const auto sid = static_cast<int64_t>(node.server_instance());
  config_idl::LinkCreationParameters link;
  link.interface_name = "eth0";
  // The same create_link call is issued twice, so any difference between the two outcomes comes
  // from the connection's state, not the request.
  const auto create = [&] {
    config_idl::LinkCreationResult r;
    connection->create_link(r, sid, link);
    return shown_link(r);
  };
  EXPECT_EQ(outcome(create), "linkid 7");
  // The node drops the connection's channel once it has answered. A later
  // call finds it gone when it sends, or, when its send comes first, when it
  // waits for the answer (the receiving end then logs the disconnection):
  // which one depends on which thread runs first, and both refuse the call.
  const std::set<std::string> failures = {"cannot send to node: SendError(Disconnected)",
                                          "cannot send to node: ChannelRecvError(Disconnected)"};
  // Whether `text` is one of the failures between `before` and `after`.
  const auto one_of = [&](const std::string& text, const std::string& before, const std::string& after) {
    // Builds each full text from the two affixes and tests for equality, so both known failure
    // texts are accepted and nothing else is.
    return std::any_of(failures.begin(), failures.end(), [&](const auto& f) { return text == before + f + after; });
  };
  // A refusal reads `exception 6 "<failure>"`.
  const auto refused = [&](const std::string& outcome) { return one_of(outcome, "exception 6 \"", "\""); };
  EXPECT_PRED1(refused, outcome(create));
  // The handshake is forwarded too.
  EXPECT_PRED1(refused, outcome([&] { return std::to_string(connection->get_schema_version()); }));
  // Only the first create_link reached the node.
  EXPECT_EQ(node.requests().size(), 1u);
  std::vector<std::string> refusals;
  for (const auto& line : log.bodies()) {
    // These disconnection lines appear only when the send wins the race described above, so they
    // are dropped before counting.
    if (line.rfind("CRIT recv_on_token: ", 0) == 0 && line.find(" disconnected") != std::string::npos) continue;
    refusals.push_back(line);
  }
  // Two refused calls give exactly two error lines.
  ASSERT_EQ(refusals.size(), 2u) << ::testing::PrintToString(log.bodies());
  // Each refusal names its failure and ends with the node's server instance as the task ID.
  for (const auto& line : refusals) EXPECT_TRUE(one_of(line, "ERRO ", ", task ID: " + std::to_string(sid))) << line;
}

TEST(ConfigServiceTest, MethodsNotOfferedAnswerUnknownMethodAndKeepTheConnection) {
  TestNode node({.script = matching_answers()});
  Connection connection(node.port());
  const auto sid = static_cast<int64_t>(node.server_instance());
  config_idl::LinkCreationParameters link;
  link.interface_name = "eth0";
  // These three IDL methods are not offered by the server.
  const std::vector<std::function<void()>> calls = {
      [&] {
        config_idl::NodeCreationResult r;
        config_idl::NodeFlags flags;
        connection->modify_node_flags(r, sid, flags);
      },
      [&] {
        config_idl::LinkPropertyChangeResult r;
        connection->change_link_properties(r, sid, 3, link);
      },
      [&] {
        config_idl::LinkStartResult r;
        connection->destroy_link(r, sid, 3);
      },
  };
  // libthrift shows an empty message as its default text; the raw bytes are
  // checked in the wire tests.
  for (const auto& call : calls) {
    // Each call ends in UNKNOWN_METHOD (type 1); the generated void calls have no result to show,
    // so a fixed string stands in for success.
    EXPECT_EQ(outcome([&] {
                call();
                return std::string("a result");
              }),
              "exception 1 \"TApplicationException: Unknown method\"");
  }
  // The connection still works after the refusals, and the handshake call is the only thing the
  // node saw.
  EXPECT_EQ(outcome([&] { return std::to_string(connection->get_schema_version()); }), "4000");
  EXPECT_EQ(node.requests(), std::vector<std::string>{"Nothing"});
}

TEST(ConfigServiceTest, AnUnknownMethodNameClosesTheConnectionWithoutReply) {
  TestNode node({.script = matching_answers()});
  Connection connection(node.port());
  // The client stub has a method the server does not know. The server drops the connection, so the
  // outcome starts with "transport "; rfind at position 0 checks that prefix.
  EXPECT_EQ(outcome([&] { return std::to_string(connection->not_a_method()); }).rfind("transport ", 0), 0u);
  // The call never reached the node.
  EXPECT_TRUE(node.requests().empty());
  // The server goes on with the next connection.
  Connection next(node.port());
  EXPECT_EQ(outcome([&] { return std::to_string(next->get_schema_version()); }), "4000");
}

TEST(ConfigServiceTest, ANodeThatNeverAnswersTimesOutAfterFiveSeconds) {
  rift_test::LogCapture log(rift_foundation::runtime::Level::Error);
  // The script never answers, so the request waits out the node's default answer timeout.
  TestNode node({.script = [](const Configure&) { return std::nullopt; }, .logger = log.logger()});
  Connection connection(node.port());
  const auto started = std::chrono::steady_clock::now();
  const auto got = outcome([&] {
    config_idl::NodeCreationResult r;
    connection->create_node(r, static_cast<int64_t>(node.server_instance()), node_parameters("n1"));
    return shown(r);
  });
  const auto waited = std::chrono::steady_clock::now() - started;
  // Only the start and the end of the text are fixed; the task id between them varies per run.
  EXPECT_TRUE(got.starts_with("exception 6 \"cannot send to node: Timeout(\"request ThriftConfigTaskID(")) << got;
  EXPECT_TRUE(got.ends_with(") timed out waiting for node answer\")\"")) << got;
  // Only four seconds are required, a looser bound than the five-second timeout.
  EXPECT_GE(waited, 4s);
  const auto lines = log.bodies();
  // The timeout is logged exactly once, at error level.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("timed out waiting for node answer"), std::string::npos);
}

TEST(ConfigServiceTest, AHandshakeWithoutAnswerFailsTheHandshakeMethods) {
  // The answer timeout is shortened to 200 ms so that both rounds finish quickly.
  TestNode node({.answer_timeout = 200ms, .script = [](const Configure&) { return std::nullopt; }});
  // Round 0 calls get_server_instance and round 1 calls get_schema_version, each on its own
  // connection. Both must fail with Timeout, not return a value.
  for (int i = 0; i < 2; ++i) {
    Connection connection(node.port());
    const auto got = outcome([&] {
      return std::to_string(i == 0 ? connection->get_server_instance() : connection->get_schema_version());
    });
    EXPECT_NE(got.find("exception 6 \"cannot send to node: Timeout("), std::string::npos) << got;
  }
}

}  // namespace
