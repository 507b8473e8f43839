// The state service's records on the wire: our writers as bytes and as
// libthrift decodes them, and our readers over hand-made argument bytes.
#include <gtest/gtest.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <string>
#include <vector>

#include "rift_foundation/models/state_service.hpp"
#include "state_service_types.h"
#include "support/hex.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace thrift_state_records_test {

namespace {

namespace services = rift_foundation::models::services;
namespace encoding = rift_foundation::models::encoding;
using rift_foundation::thrift::InputProtocol;
using rift_foundation::thrift::OutputProtocol;
using rift_foundation::thrift::PacketBuffer;
using rift_test::hex;
using rift_test::to_hex;

// Encodes a value with this project's writer and returns a copy of the bytes; types that satisfy
// ThriftRecord go through write_value, the service results and arguments through
// write_to_out_protocol.
template <class T>
std::vector<uint8_t> ours(const T& v) {
  PacketBuffer buffer = PacketBuffer::with_capacity(64);
  {
    OutputProtocol out(buffer);
    if constexpr (rift_foundation::thrift::ThriftRecord<T>) rift_foundation::thrift::write_value(out, v);
    else services::write_to_out_protocol(out, v);
  }
  auto b = buffer.bytes();
  // Copied into a vector so the bytes outlive the local buffer they were read from.
  return {b.begin(), b.end()};
}

// Decodes our bytes with libthrift; the whole of them must be consumed.
template <class Theirs>
Theirs theirs(const std::vector<uint8_t>& bytes) {
  auto m = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  // The memory transport holds exactly our bytes, so anything the generated reader leaves unread
  // shows up in available_read below.
  m->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  apache::thrift::protocol::TBinaryProtocol p(m);
  Theirs t;
  t.read(&p);
  // EXPECT rather than ASSERT: a leftover is reported, yet the decoded value is still returned for
  // the caller's own checks.
  EXPECT_EQ(m->available_read(), 0u);
  return t;
}

// A link with its own address, ports and default capabilities, but with up and every neighbour
// field left unset; ETH0_HEX is the encoding expected for it, and the libthrift test adds
// neighbour fields on top of it.
services::LinkStatus eth0() {
  services::LinkStatus s;
  s.name = "eth0";
  s.lie_tx_address = encoding::IPAddressType{int32_t{0x7F000001}};
  s.lie_tx_port = 20001;
  s.flood_port = 20002;
  s.capabilities = encoding::NodeCapabilities::default_capabilities();
  return s;
}

// The expected bytes of eth0(), also spliced into the map case so that each entry's value is
// checked against the same text.
const std::string ETH0_HEX =
    "0B 00 01 00 00 00 04 65 74 68 30  02 00 02 00  0C 00 0B 08 00 01 7F 00 00 01 00  06 00 0D 4E 21  06 00 0E 4E 22 "
    "08 00 0F 00 00 00 00  0A 00 10 00 00 00 00 00 00 00 00  0C 00 11 02 00 01 01 00  00";

// Pins the exact bytes our writers produce for results and records, including the order in which
// map entries go out.
TEST(StateRecordsTest, WrittenAsTheseBytes) {
  struct Case {
    std::string what;
    std::vector<uint8_t> written;
    std::string expected;
  };
  // The map cases insert keys out of order: ids 7, 3, 12 must come out as 3, 7, 12, and names "b",
  // "\xC3", "B" as "B", "b", then the byte C3, which is unsigned byte order; a signed char
  // comparison would put C3 first.
  const std::vector<Case> table = {
      {"wrong server answer", ours(services::NodeStatusResult{services::ServiceError{services::ServiceErrorCode::WRONGSERVERINSTANCEID}}),
       "08 00 01 FF FF FF FF 00"},
      {"nothing known of the node", ours(services::NodeStatus{}), "0C 00 03 00 00"},
      {"node known", ours(services::NodeStatus{.systemid = 2, .level = 24, .flags = {true}}),
       "0A 00 01 00 00 00 00 00 00 00 02  06 00 02 00 18  0C 00 03 02 00 01 01 00 00"},
      {"link without neighbour", ours(eth0()), ETH0_HEX},
      {"links in ascending id order",
       ours(services::LinksStatusResult{rift_foundation::FlatMap<int32_t, services::LinkStatus>{
           {7, eth0()}, {3, eth0()}, {12, eth0()}}}),
       "0D 00 02 08 0C 00 00 00 03  00 00 00 03 " + ETH0_HEX + " 00 00 00 07 " + ETH0_HEX + " 00 00 00 0C " +
           ETH0_HEX + " 00"},
      {"names in byte order",
       ours(services::LinkIDsResult{rift_foundation::FlatMap<std::string, int32_t>{{"b", 2}, {"\xC3", 3}, {"B", 1}}}),
       "0D 00 02 0B 08 00 00 00 03  00 00 00 01 42 00 00 00 01  00 00 00 01 62 00 00 00 02  00 00 00 01 C3 00 00 00 03 "
       "00"},
      {"statistics result", ours(services::ZTPStatisticsResult{rift_foundation::models::statistics::ZTPStatistics{}}),
       "0C 00 02 0A 00 04 00 00 00 00 00 00 00 00 0E 00 05 0A 00 00 00 00 00 00"},
      {"result record", ours(services::GetNodeStatusResult{services::NodeStatusResult{services::NodeStatus{}}}),
       "0C 00 00 0C 00 02 0C 00 03 00 00 00 00"},
  };
  // Both sides go through to_hex, so the expected text is compared in the same rendering as the
  // written bytes, and a mismatch prints readable hex with the case's name.
  for (const auto& c : table) EXPECT_EQ(to_hex(c.written), to_hex(hex(c.expected))) << c.what;
}

// Decodes our output with the libthrift types generated for the same service, checking both the
// values and which optional fields are present.
TEST(StateRecordsTest, LibthriftDecodesWhatWeWrite) {
  auto error = theirs<state_idl::NodeStatusResult>(
      ours(services::NodeStatusResult{services::ServiceError{services::ServiceErrorCode::WRONGSERVERINSTANCEID}}));
  // A result carrying an error must set only the error field, and the error code arrives as -1.
  EXPECT_TRUE(error.__isset.error);
  EXPECT_FALSE(error.__isset.result);
  EXPECT_EQ(error.error, -1);

  // A default NodeStatus leaves its optional fields off the wire, so libthrift's __isset flags
  // stay false, even inside the nested flags record.
  auto status = theirs<state_idl::NodeStatus>(ours(services::NodeStatus{}));
  EXPECT_FALSE(status.__isset.systemid);
  EXPECT_FALSE(status.__isset.level);
  EXPECT_FALSE(status.flags.__isset.overload);

  // Fills every neighbour field except the pod, so the pod is the one optional left out and is
  // checked as unset below.
  auto link = eth0();
  link.up = true;
  link.neighbor = encoding::Neighbor{99, 4097};
  link.neighbor_level = 1;
  link.neighbor_flood_port = 30000;
  link.neighbor_nonce = -5;
  link.neighbor_capabilities = encoding::NodeCapabilities{false, encoding::LeafIndications::LEAF_ONLY};
  auto decoded = theirs<state_idl::LinksStatusResult>(
      ours(services::LinksStatusResult{rift_foundation::FlatMap<int32_t, services::LinkStatus>{{5, link}}}));
  ASSERT_TRUE(decoded.__isset.result);
  ASSERT_EQ(decoded.result.count(5), 1u);
  const auto& l = decoded.result.at(5);
  EXPECT_EQ(l.name, "eth0");
  EXPECT_TRUE(l.up);
  EXPECT_EQ(l.lie_tx_address.ipv4address, 0x7F000001);
  EXPECT_EQ(l.lie_tx_port, 20001);
  EXPECT_EQ(l.flood_port, 20002);
  // The default capabilities carry flood_reduction set and leave leaf_indications out, while the
  // neighbour's capabilities set it explicitly.
  EXPECT_TRUE(l.capabilities.flood_reduction);
  EXPECT_FALSE(l.capabilities.__isset.leaf_indications);
  EXPECT_EQ(l.neighbor.originator, 99);
  EXPECT_EQ(l.neighbor.remote_id, 4097);
  EXPECT_EQ(l.neighbor_level, 1);
  EXPECT_EQ(l.neighbor_flood_port, 30000);
  EXPECT_FALSE(l.__isset.neighbor_pod);
  EXPECT_EQ(l.neighbor_nonce, -5);
  EXPECT_EQ(l.neighbor_capabilities.leaf_indications, state_idl::LeafIndications::LEAF_ONLY);

  rift_foundation::models::statistics::PeerStatistics peer;
  peer.lies.lies_received = 12;
  auto stats = theirs<state_idl::LinksStatisticsResult>(ours(services::LinksStatisticsResult{
      rift_foundation::FlatMap<int32_t, rift_foundation::models::statistics::PeerStatistics>{{9, peer}}}));
  // Peer statistics keyed by link id come back as a map with the nested counter intact.
  EXPECT_EQ(stats.result.at(9).lies.lies_received, 12);

  auto headers = theirs<state_idl::TIEHeadersResult>(ours(services::TIEHeadersResult{std::vector<encoding::TIEHeader>{
      {{encoding::TieDirectionType::NORTH, 7, encoding::TIETypeType::PREFIXTIETYPE, 3}, 5, 600}}}));
  // The header's enum fields and its lifetime of 600 are checked after the round trip.
  ASSERT_EQ(headers.result.size(), 1u);
  EXPECT_EQ(headers.result[0].tieid.direction, state_idl::TieDirectionType::NORTH);
  EXPECT_EQ(headers.result[0].tieid.tietype, state_idl::TIETypeType::PREFIXTIETYPE);
  EXPECT_EQ(headers.result[0].lifetime, 600);
}

// Reads `bytes` as an argument record: the record's printable form, or
// "error: " and the failure's message.
template <class A>
std::string read_args(const std::string& bytes) {
  const auto b = hex(bytes);
  InputProtocol in(b);
  A args;
  // A false return means the read failed; the protocol keeps the error, and its message is what
  // the cases compare.
  if (!services::read_from_in_protocol(in, args)) return "error: " + in.error().message();
  // On success the whole record is compared through its debug text, where optional fields appear
  // as Some(...) or None.
  return rift_foundation::thrift::to_debug_string(args);
}

// Reads argument records from hand-made bytes: nested selections, sets, a skipped field, missing
// required fields and enum values outside their type.
TEST(StateRecordsTest, ArgumentsRead) {
  // The serverid field that most cases begin with; its value appears as 24301 in the expected
  // text.
  const std::string server = "0A 00 01 00 00 00 00 00 00 5E ED ";
  struct Case {
    std::string what;
    std::string got;
    std::string expected;
  };
  // When several required fields are absent, the message names the first one by field order: with
  // neither present, GetLinkIdsArgs reports serverid, not name_prefix. An enum value with no
  // constant fails the whole read and names that number and the enum type.
  const std::vector<Case> table = {
      {"empty link selection", read_args<services::GetLinkStatisticsArgs>(server + "0C 00 02 00 00"),
       "GetLinkStatisticsArgs { serverid: 24301, linkids: LinkIDSelection { links: None } }"},
      {"link set", read_args<services::GetLinksStatusArgs>(server + "0C 00 02 0E 00 02 08 00 00 00 02 00 00 00 09 00 00 00 03 00 00"),
       "GetLinksStatusArgs { serverid: 24301, linkids: LinkIDSelection { links: Some({3, 9}) } }"},
      {"field 1 of the parameters skipped",
       read_args<services::GetTieHeadersArgs>(server + "0C 00 02 0B 00 01 00 00 00 02 68 69 06 00 04 00 05 00 00"),
       "GetTieHeadersArgs { serverid: 24301, parameters: TIEHeadersParameters { originators: None, tietypes: None, "
       "max_headers: Some(5), start_after: None } }"},
      {"all parameters",
       read_args<services::GetTieHeadersArgs>(
           server +
           "0C 00 02 0E 00 02 0A 00 00 00 01 00 00 00 00 00 00 00 07  0E 00 03 08 00 00 00 01 00 00 00 03 "
           "06 00 04 FF FF  0C 00 05 08 00 01 00 00 00 02 0A 00 02 00 00 00 00 00 00 00 07 08 00 03 00 00 00 02 "
           "08 00 04 00 00 00 01 00 00 00"),
       "GetTieHeadersArgs { serverid: 24301, parameters: TIEHeadersParameters { originators: Some({7}), tietypes: "
       "Some({PREFIXTIETYPE}), max_headers: Some(-1), start_after: Some(TIEID { direction: NORTH, originator: 7, "
       "tietype: NODETIETYPE, tie_nr: 1 }) } }"},
      {"name prefix missing", read_args<services::GetLinkIdsArgs>(server + "00"),
       "error: missing required field GetLinkIdsArgs.name_prefix"},
      {"serverid and name prefix missing", read_args<services::GetLinkIdsArgs>("00"),
       "error: missing required field GetLinkIdsArgs.serverid"},
      {"parameters missing", read_args<services::GetTieHeadersArgs>(server + "00"),
       "error: missing required field GetTieHeadersArgs.parameters"},
      {"serverid missing", read_args<services::GetNodeStatusArgs>("00"),
       "error: missing required field GetNodeStatusArgs.serverid"},
      {"undefined TIE type",
       read_args<services::GetTieHeadersArgs>(server + "0C 00 02 0E 00 03 08 00 00 00 01 00 00 00 09 00 00"),
       "error: cannot convert enum constant 9 to TIETypeType"},
      {"undefined direction",
       read_args<services::GetTieHeadersArgs>(server +
                                              "0C 00 02 0C 00 05 08 00 01 00 00 00 07 0A 00 02 00 00 00 00 00 00 00 07 "
                                              "08 00 03 00 00 00 02 08 00 04 00 00 00 01 00 00 00"),
       "error: cannot convert enum constant 7 to TieDirectionType"},
  };
  // Each row carries its name, so a failing row is identified in the output.
  for (const auto& c : table) EXPECT_EQ(c.got, c.expected) << c.what;
}

// A set whose announced count far exceeds the bytes present must end in an error message, without
// first reserving room for the announced count.
TEST(StateRecordsTest, ASetLongerThanItsBytesFailsWithoutReservingItsCount) {
  // Two billion originators announced, one sent: the read runs out of bytes.
  const auto got = read_args<services::GetTieHeadersArgs>(
      "0A 00 01 00 00 00 00 00 00 5E ED 0C 00 02 0E 00 02 0A 7F FF FF FF 00 00 00 00 00 00 00 01");
  // rfind at position 0 can only match at the start, so this checks that the result begins with
  // the error prefix, and prints the result otherwise.
  EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
}

}  // namespace

}  // namespace thrift_state_records_test
