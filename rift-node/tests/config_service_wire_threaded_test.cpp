// The configuration service at the byte level: sequence ids, exception
// replies, and requests that are malformed, oversized or never finished.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "rift_foundation/thrift_server.hpp"
#include "support/hex.hpp"
#include "support/raw_client.hpp"
#include "support/test_node.hpp"

namespace {

using namespace std::chrono_literals;
using rift_foundation::thrift::InputProtocol;
using rift_foundation::thrift::OutputProtocol;
using rift_foundation::thrift::PacketBuffer;
using rift_foundation::thrift::TransportErrorKind;
using rift_foundation::thrift::TType;
using rift_node_test::Configure;
using rift_node_test::FromNodeIPCMessage;
using rift_node_test::RawClient;
using rift_node_test::call_bytes;
using rift_node_test::operator+;
using rift_node_test::TestNode;
namespace ts = rift_foundation::thrift_server;

// Answers every request with the handshake answer Nothing, which is all that get_schema_version
// needs.
std::optional<FromNodeIPCMessage> handshake_only(const Configure&) {
  return FromNodeIPCMessage(rift_foundation::ipc::Node2ThriftConfigurationServer(
      rift_foundation::ipc::Node2ThriftConfigurationServer::Nothing{}));
}

TEST(ConfigServiceWireTest, RepliesCarryTheCallsSequenceId) {
  TestNode node({.script = handshake_only});
  RawClient client(node.port());
  // A method not offered leaves the connection open for the next call.
  client.send(call_bytes("destroy_link", 78, "0A 00 01 00 00 00 00 00 00 00 01  08 00 02 00 00 00 03  00") +
              call_bytes("get_schema_version", 77, "00"));
  // The exception reply echoes sequence id 78, has type 1 (UNKNOWN_METHOD) and an empty message.
  EXPECT_EQ(client.next(), "exception 78 1 \"\"");
  // The pipelined second call is answered with its own sequence id, 77.
  EXPECT_EQ(client.next(), "reply 77 get_schema_version");
  // The node has dropped this connection after its one answer: the request
  // finds its channel closed, or (when the node drops it a moment later)
  // the answer channel.
  client.send(call_bytes("get_server_instance", -5, "00"));
  const std::string last = client.next();
  EXPECT_TRUE(last == "exception -5 6 \"cannot send to node: SendError(Disconnected)\"" ||
              last == "exception -5 6 \"cannot send to node: ChannelRecvError(Disconnected)\"")
      << last;
}

TEST(ConfigServiceWireTest, TheMessageTypeIsNotExamined) {
  TestNode node({.script = handshake_only});
  // Oneway, Reply and the undefined value 9 are each served as a call, each on a fresh connection.
  for (auto type : {ts::MessageType::Oneway, ts::MessageType::Reply, static_cast<ts::MessageType>(9)}) {
    RawClient client(node.port());
    client.send(call_bytes("get_schema_version", 4, "00", type));
    // On failure, the message type is printed as a number to identify the case.
    EXPECT_EQ(client.next(), "reply 4 get_schema_version") << static_cast<int>(type);
  }
}

TEST(ConfigServiceWireTest, UnreadableRequestsCloseTheConnectionWithoutReply) {
  TestNode node({.script = handshake_only});
  // Shared byte strings that the rows below prepend to their own bytes.
  const std::string serverid = "0A 00 01 00 00 00 00 00 00 5E ED ";
  const std::string node_params = "0C 00 02 0A 00 02 00 00 00 00 00 00 00 02 00 ";
  std::vector<uint8_t> deep = call_bytes("get_server_instance", 1, "");
  // Per its row's name, the 100 repetitions nest the request past the skip limit.
  for (int i = 0; i < 100; ++i) deep = deep + rift_test::hex("0C 00 01");
  std::vector<uint8_t> huge = call_bytes("create_link", 1, serverid + "0C 00 02 0B 00 01 7F FF FF FF");
  // Padding with 4096 bytes of 'a' beyond ts::MAX_REQUEST_BYTES keeps data arriving after the cap
  // has been passed.
  huge.resize(huge.size() + ts::MAX_REQUEST_BYTES + 4096, 'a');
  struct Row {
    std::string what;
    std::vector<uint8_t> bytes;
    bool finish_sending;  // the client ends its side after the bytes
  };
  const std::vector<Row> rows = {
      {"no version header", rift_test::hex("00 00 00 12") + rift_test::hex("67 65 74 5F 73 63 68 65 6D 61 5F 76 65 72 "
                                                                           "73 69 6F 6E 01 00 00 00 01 00"),
       false},
      {"another version", rift_test::hex("80 02 00 01 00 00 00 00 00 00 00 01 00"), false},
      {"undefined message type, empty method name", rift_test::hex("80 01 00 07 00 00 00 00 00 00 00 01 00"), false},
      {"unknown method name", call_bytes("create_nodes", 1, serverid + node_params + "00"), false},
      {"method name of another case", call_bytes("Create_Node", 1, serverid + node_params + "00"), false},
      {"missing required field", call_bytes("create_node", 1, serverid + "00"), false},
      {"wrong type for a struct field", call_bytes("create_node", 1, serverid + "08 00 02 00 00 00 01 00"), false},
      {"leaf indication outside its enumeration",
       call_bytes("create_node", 1,
                  serverid + "0C 00 02 0A 00 02 00 00 00 00 00 00 00 02 0C 00 05 08 00 02 00 00 00 09 00 00 00"),
       false},
      {"invalid UTF-8 in the interface name",
       call_bytes("create_link", 1, serverid + "0C 00 02 0B 00 01 00 00 00 02 C3 28 00 00"), false},
      {"nesting deeper than the skip limit", deep, false},
      {"huge name length, then the client stops", rift_test::hex("80 01 00 01 7F FF FF FF 61 62"), true},
      {"huge list count, then the client stops",
       call_bytes("get_server_instance", 1, "0F 00 01 0A 7F FF FF FF 00 00 00 00 00 00 00 01"), true},
      {"huge map count, then the client stops", call_bytes("destroy_node", 1, serverid + "0D 00 02 0B 0B 7F FF FF FF"),
       true},
      {"truncated call", call_bytes("create_node", 1, serverid + "0C 00 02 0A 00"), true},
      {"declared length beyond the request cap, bytes keep coming", huge, false},
  };
  // Every row uses a fresh connection and must see the server close it without any reply bytes.
  for (const auto& row : rows) {
    RawClient client(node.port());
    client.send(row.bytes);
    // For rows that declare more than they send, the client shuts its sending side, so the server
    // sees the end of the stream instead of waiting for the rest.
    if (row.finish_sending) client.finish_sending();
    EXPECT_EQ(client.next(), "closed") << row.what;
  }
  // None of the unreadable requests reached the node.
  EXPECT_TRUE(node.requests().empty());
  // After all the closed connections, a new one is still served normally.
  RawClient last(node.port());
  last.send(call_bytes("get_schema_version", 9, "00"));
  EXPECT_EQ(last.next(), "reply 9 get_schema_version");
}

TEST(ConfigServiceWireTest, ARequestSentByteByByteIsServed) {
  TestNode node({.script = handshake_only});
  RawClient client(node.port());
  // Each byte is sent separately, 1 ms apart, so the server must assemble the call from many small
  // reads.
  for (uint8_t b : call_bytes("get_schema_version", 3, "08 00 01 00 00 00 01 00")) {
    client.send({b});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(client.next(), "reply 3 get_schema_version");
}

}  // namespace
