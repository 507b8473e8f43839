// The configuration service's records on the wire: argument readers, result
// writers, the message layer and the printable forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/models/services.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "support/hex.hpp"

namespace {

using namespace rift_foundation::models::services;
using rift_foundation::models::encoding::LeafIndications;
using rift_foundation::models::encoding::NodeCapabilities;
using rift_foundation::models::encoding::NodeFlags;
using rift_foundation::thrift::InputProtocol;
using rift_foundation::thrift::OutputProtocol;
using rift_foundation::thrift::PacketBuffer;
using rift_foundation::thrift::ProtocolErrorKind;
using rift_test::hex;
using rift_test::to_hex;
namespace ts = rift_foundation::thrift_server;

// Runs a writer against a fresh packet buffer and returns the bytes it produced.
std::vector<uint8_t> written(const std::function<void(OutputProtocol&)>& write) {
  PacketBuffer buffer = PacketBuffer::with_capacity(64);
  {
    // The output protocol lives only inside this scope, so it has gone out of use before the
    // buffer's bytes are taken.
    OutputProtocol out(buffer);
    write(out);
  }
  // Copying into a vector lets the result outlive the local buffer.
  auto b = buffer.bytes();
  return {b.begin(), b.end()};
}

// Reads a record from the fixture; the whole fixture must be consumed.
template <class R>
std::string read_outcome(const std::string& h, R& record) {
  // hex() turns the spaced fixture text into the bytes that are read.
  const auto bytes = hex(h);
  InputProtocol in(bytes);
  // On failure the protocol's error message becomes the outcome, so rows can compare failure texts
  // directly.
  if (!read_from_in_protocol(in, record)) return in.error().message();
  // A successful read that leaves bytes behind reports how many remain. A reader that stops early
  // therefore fails its row.
  return in.remaining() == 0 ? "ok" : "left " + std::to_string(in.remaining());
}

// "i64 serverid 7" and a minimal node: name "n", systemid 2, level 1.
const std::string kServerid7 = "0A 00 01 00 00 00 00 00 00 00 07";
// Neither fixture ends the argument record itself. Rows append the final 00, which also lets the
// two be joined in either order.
const std::string kNodeParams = "0C 00 02  0B 00 01 00 00 00 01 6E  0A 00 02 00 00 00 00 00 00 00 02  06 00 03 00 01  00";

// One reader case: a description, the fixture, a reader bound to the expected record type, and the
// expected outcome string.
struct ReadRow {
  std::string what;
  std::string hex;
  std::function<std::string(const std::string&)> read;  // "ok" or the failure
  std::string outcome;
};

// Binds a record type and an expected value into a reader for a row.
template <class R>
std::function<std::string(const std::string&)> reads_as(R expected) {
  return [expected](const std::string& h) {
    // Starts from a value-initialised record, so fields the fixture lacks stay at their defaults
    // and compare equal to an expected value that also leaves them out.
    R r{};
    auto outcome = read_outcome(h, r);
    // Equality is checked only after a clean read. On failure the error text is the outcome and
    // the expected record is ignored, which is why failing rows pass a default record.
    if (outcome == "ok" && !(r == expected)) return std::string("read a different record");
    return outcome;
  };
}

// Reader rows cover field order, required-field checks, optional fields, skipping of unknown ids,
// and malformed input.
TEST(ConfigServiceRecordsTest, ArgumentReaders) {
  // The record most create_node rows expect. Fields left out of the initialiser stay unset.
  CreateNodeArgs create{7, NodeCreationParameters{.name = "n", .systemid = 2, .level = 1}};
  // A link with only its interface name. Rows whose other fields are absent or skipped expect this
  // value.
  LinkCreationParameters eth0{.interface_name = "e0"};
  // When both of CreateNodeArgs's required fields are absent, serverid is the one named. A wire
  // type that disagrees with a defined id is read as the declared type. Undefined ids are skipped
  // whole. Lengths and counts larger than the input end in the same error as a truncated record.
  const std::vector<ReadRow> rows = {
      {"create_node, every field", kServerid7 + kNodeParams + " 00", reads_as(create), "ok"},
      {"create_node, fields in reverse order", kNodeParams + kServerid7 + " 00", reads_as(create), "ok"},
      {"create_node, nothing", "00", reads_as(CreateNodeArgs{}), "missing required field CreateNodeArgs.serverid"},
      {"create_node, parameters only: the lower id is named", kNodeParams + " 00", reads_as(CreateNodeArgs{}),
       "missing required field CreateNodeArgs.serverid"},
      {"create_node, serverid only", kServerid7 + " 00", reads_as(CreateNodeArgs{}),
       "missing required field CreateNodeArgs.parameters"},
      {"create_node, parameters without systemid", kServerid7 + " 0C 00 02 00 00", reads_as(CreateNodeArgs{}),
       "missing required field NodeCreationParameters.systemid"},
      {"create_node, flags, capabilities and reserved read",
       kServerid7 +
           " 0C 00 02 0A 00 02 00 00 00 00 00 00 00 02  0C 00 04 02 00 01 01 00  0C 00 05 08 00 02 00 00 00 01 00"
           "  08 00 06 00 00 00 09 00 00",
       reads_as(CreateNodeArgs{7, NodeCreationParameters{.systemid = 2,
                                                         .flags = NodeFlags{true},
                                                         .capabilities = NodeCapabilities{
                                                             std::nullopt,
                                                             LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES},
                                                         .reserved = 9}}),
       "ok"},
      {"create_node, leaf indication outside its enumeration",
       kServerid7 + " 0C 00 02 0A 00 02 00 00 00 00 00 00 00 02  0C 00 05 08 00 02 00 00 00 05 00 00 00",
       reads_as(CreateNodeArgs{}), "cannot convert enum constant 5 to LeafIndications"},
      {"a defined id is read with the table's type, whatever the wire says",
       "08 00 01 00 00 00 00 00 00 00 07 " + kNodeParams + " 00", reads_as(create), "ok"},
      {"link parameters without interface_name", "0C 00 02 08 00 02 00 00 00 03 00",
       reads_as(LinkCreationParameters{}), "missing required field LinkCreationParameters.interface_name"},
      {"link parameters: id 5 skipped", "0B 00 01 00 00 00 02 65 30  08 00 05 00 00 00 09  00", reads_as(eth0), "ok"},
      {"link parameters: undefined struct id skipped", "0C 00 07 08 00 01 00 00 00 01 00  0B 00 01 00 00 00 02 65 30 00",
       reads_as(eth0), "ok"},
      {"link parameters: every optional field",
       "0B 00 01 00 00 00 02 65 30  08 00 02 00 00 00 03  0A 00 0C 00 00 00 00 E0 00 01 96  06 00 0D 1B 25"
       "  06 00 0E 1B 25  06 00 0F 1B 26  0A 00 10 00 00 00 00 00 00 00 2A  08 00 11 00 00 00 01"
       "  08 00 12 00 00 05 DC  08 00 13 00 00 00 64  00",
       reads_as(LinkCreationParameters{"e0", 3, 0xE0000196, 6949, 6949, 6950, 42, 1, 1500, 100}), "ok"},
      {"create_link, serverid and parameters", kServerid7 + " 0C 00 02 0B 00 01 00 00 00 02 65 30 00 00",
       reads_as(CreateLinkArgs{7, eth0}), "ok"},
      {"create_link, no parameters", kServerid7 + " 00", reads_as(CreateLinkArgs{}),
       "missing required field CreateLinkArgs.parameters"},
      {"start_link", kServerid7 + " 08 00 02 00 00 00 05 00", reads_as(StartLinkArgs{7, 5}), "ok"},
      {"stop_link without linkid", kServerid7 + " 00", reads_as(StopLinkArgs{}),
       "missing required field StopLinkArgs.linkid"},
      {"destroy_node", kServerid7 + " 00", reads_as(DestroyNodeArgs{7}), "ok"},
      {"modify_node_flags without flags", kServerid7 + " 00", reads_as(ModifyNodeFlagsArgs{}),
       "missing required field ModifyNodeFlagsArgs.flags"},
      {"change_link_properties without parameters", kServerid7 + " 08 00 02 00 00 00 05 00",
       reads_as(ChangeLinkPropertiesArgs{}), "missing required field ChangeLinkPropertiesArgs.parameters"},
      {"get_server_instance ignores every field", "08 00 01 00 00 00 01  0B 00 02 00 00 00 01 78  00",
       reads_as(GetServerInstanceArgs{}), "ok"},
      {"get_schema_version ignores every field", "0C 00 09 00 00", reads_as(GetSchemaVersionArgs{}), "ok"},
      {"truncated record", kServerid7.substr(0, 14), reads_as(DestroyNodeArgs{}), "failed to fill whole buffer"},
      {"undefined type code", "12 00 01 00", reads_as(GetServerInstanceArgs{}), "cannot convert 18 to TType"},
      {"huge string length", "0B 00 01 7F FF FF FF 00", reads_as(LinkCreationParameters{}), "failed to fill whole buffer"},
      {"huge list count skipped", "0F 00 03 0A 7F FF FF FF 00", reads_as(DestroyNodeArgs{}),
       "failed to fill whole buffer"},
  };
  // The row's description is streamed with the check, so a failure names its case.
  for (const auto& row : rows) EXPECT_EQ(row.read(row.hex), row.outcome) << row.what;
}

// Two hundred struct openings, none of them closed, follow the server id. The expected outcome is
// the depth error rather than running out of input, so the limit is reached before the bytes end.
// This holds both for a record that skips every field and for one with defined fields.
TEST(ConfigServiceRecordsTest, DeepNestingIsRefused) {
  std::string h = kServerid7;
  for (int i = 0; i < 200; ++i) h += " 0C 00 09";
  GetServerInstanceArgs any;
  EXPECT_EQ(read_outcome(h, any), "cannot parse past Struct");
  DestroyNodeArgs destroy;
  EXPECT_EQ(read_outcome(h, destroy), "cannot parse past Struct");
}

// Bytes produced by one writer case, with the expected hex. They are compared as hex text so that
// a mismatch prints readably.
struct WriteRow {
  std::string what;
  std::vector<uint8_t> bytes;
  std::string hex;
};

// Serialises one record with write_to_out_protocol through written().
template <class T>
std::vector<uint8_t> write_record(const T& v) {
  return written([&](OutputProtocol& out) { write_to_out_protocol(out, v); });
}

// As the row names state, an error goes to field 1 as an i32 with its sign kept, and a node's
// system id goes to field 2. A result with no value writes the stop byte alone.
TEST(ConfigServiceRecordsTest, ResultWriters) {
  const std::vector<WriteRow> rows = {
      {"node result, error: field 1, i32, sign kept",
       write_record(NodeCreationResult{ServiceError{ServiceErrorCode::WRONGSERVERINSTANCEID}}), "08 00 01 FF FF FF FF 00"},
      {"node result, system id: field 2, i64", write_record(NodeCreationResult{NodeCreationResult::Systemid{5}}),
       "0A 00 02 00 00 00 00 00 00 00 05 00"},
      {"link result, link id", write_record(LinkCreationResult{LinkCreationResult::Linkid{7}}), "08 00 02 00 00 00 07 00"},
      {"link result, INTERNALERROR", write_record(LinkCreationResult{ServiceError{ServiceErrorCode::INTERNALERROR}}),
       "08 00 01 FF FF FF 9C 00"},
      {"link start result, error", write_record(LinkStartResult{ServiceError{ServiceErrorCode::LINKNOTFOUND}}),
       "08 00 01 FF FF FF F8 00"},
      {"link start result, link id", write_record(LinkStartResult{LinkStartResult::Linkid{-2}}),
       "08 00 02 FF FF FF FE 00"},
      {"property change, restarted", write_record(LinkPropertyChangeResult{LinkPropertyChangeResult::Restarted{true}}),
       "02 00 02 01 00"},
      {"property change, error",
       write_record(LinkPropertyChangeResult{ServiceError{ServiceErrorCode::REQUESTTIMEDOUT}}), "08 00 01 FF FF FF F5 00"},
      {"server instance result", write_record(GetServerInstanceResult{int64_t{-1}}),
       "0A 00 00 FF FF FF FF FF FF FF FF 00"},
      {"schema version result", write_record(GetSchemaVersionResult{int64_t{4000}}), "0A 00 00 00 00 00 00 00 00 0F A0 00"},
      {"create node result", write_record(CreateNodeResult{NodeCreationResult{NodeCreationResult::Systemid{5}}}),
       "0C 00 00 0A 00 02 00 00 00 00 00 00 00 05 00 00"},
      {"stop link result", write_record(StopLinkResult{LinkStartResult{ServiceError{ServiceErrorCode::NONODECREATED}}}),
       "0C 00 00 08 00 01 FF FF FF FB 00 00"},
      {"result without value", write_record(CreateLinkResult{}), "00"},
      {"reply header",
       written([](OutputProtocol& out) { ts::write_message_begin(out, "stop_link", ts::MessageType::Reply, 7); }),
       "80 01 00 02 00 00 00 09 73 74 6F 70 5F 6C 69 6E 6B 00 00 00 07"},
      {"application exception", written([](OutputProtocol& out) {
         // The exception's message is empty, so only its kind field carries content.
         ts::write_application_exception(out, {"", ts::ApplicationException::Kind::UnknownMethod});
       }),
       "0B 00 01 00 00 00 00 08 00 02 00 00 00 01 00"},
  };
  // Both sides pass through hex() and then to_hex, so spacing in the expected text doesn't matter.
  for (const auto& row : rows) EXPECT_EQ(to_hex(row.bytes), to_hex(hex(row.hex))) << row.what;
}

// A successful read is rendered as the name, the numeric type and the sequence id, each after a
// space. An empty name therefore shows as two spaces in a row.
TEST(ConfigServiceRecordsTest, MessageHeaders) {
  struct Row {
    std::string what;
    std::string hex;
    std::string outcome;
  };
  // A header without a version is refused. An undefined message type number is accepted and
  // carried as its raw value. A name shorter than its stated length ends in the truncation error.
  const std::vector<Row> rows = {
      {"call", "80 01 00 01 00 00 00 02 61 62 00 00 00 2A", "ok ab 1 42"},
      {"oneway", "80 01 00 04 00 00 00 00 FF FF FF FF", "ok  4 -1"},
      {"no version header", "00 00 00 02 61 62 01 00 00 00 2A", "received message without version header"},
      {"other version", "80 02 00 01 00 00 00 02 61 62 00 00 00 2A", "received bad version 0x80020000 in message header"},
      {"undefined message type, carried as it is", "80 01 00 09 00 00 00 00 00 00 00 01", "ok  9 1"},
      {"truncated", "80 01 00 01 00 00 00 05 61", "failed to fill whole buffer"},
  };
  for (const auto& row : rows) {
    const auto bytes = hex(row.hex);
    InputProtocol in(bytes);
    ts::MessageHeader h;
    // The message type is cast to int, so a value outside the enumeration still prints as its
    // number.
    std::string outcome = ts::read_message_begin(in, h)
                              ? "ok " + h.name + " " + std::to_string(static_cast<int>(h.type)) + " " +
                                    std::to_string(h.seqid)
                              : in.error().message();
    EXPECT_EQ(outcome, row.outcome) << row.what;
    // For this case the error's kind is pinned as well as its message.
    if (row.what == "no version header") {
      EXPECT_EQ(in.error().protocol_kind(), ProtocolErrorKind::BadVersion);
    }
  }
}

// Error codes give the same spelling through to_string and fmt. Debug strings of results name the
// active alternative with its value. Parameter records list every field, showing unset optionals
// as None.
TEST(ConfigServiceRecordsTest, PrintableForms) {
  using rift_foundation::ipc::to_debug_string;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {std::string(to_string(ServiceErrorCode::INTERNALERROR)), "INTERNALERROR"},
      {fmt::format("{}", ServiceErrorCode::UNSPECIFIEDLEVELNOTSUPPORTEDYET), "UNSPECIFIEDLEVELNOTSUPPORTEDYET"},
      {to_debug_string(LinkStartResult{LinkStartResult::Linkid{7}}), "Linkid(7)"},
      {to_debug_string(LinkCreationResult{LinkCreationResult::Linkid{7}}), "Linkid(7)"},
      {to_debug_string(NodeCreationResult{ServiceError{ServiceErrorCode::WRONGSERVERINSTANCEID}}),
       "Error(WRONGSERVERINSTANCEID)"},
      {to_debug_string(NodeCreationResult{NodeCreationResult::Systemid{1001}}), "Systemid(1001)"},
      {to_debug_string(LinkPropertyChangeResult{LinkPropertyChangeResult::Restarted{true}}), "Restarted(true)"},
      {to_debug_string(LinkPropertyChangeResult{LinkPropertyChangeResult::Restarted{false}}), "Restarted(false)"},
      {to_debug_string(LinkCreationParameters{"eth0", 3, std::nullopt, 6949, std::nullopt, std::nullopt, std::nullopt,
                                              1, 1500, std::nullopt}),
       "LinkCreationParameters { interface_name: \"eth0\", local_link_id: Some(3), lie_multicast_group: None, "
       "lie_rx_port: Some(6949), lie_tx_port: None, tie_rx_port: None, nonce: None, distance: Some(1), "
       "mtu_size: Some(1500), bandwidth: None }"},
      {to_debug_string(NodeCreationParameters{.name = "n1", .systemid = 9}),
       "NodeCreationParameters { name: Some(\"n1\"), systemid: 9, level: None, flags: None, capabilities: None, "
       "reserved: None }"},
  };
  // Each row pairs an actual string with the one expected.
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
}

}  // namespace
