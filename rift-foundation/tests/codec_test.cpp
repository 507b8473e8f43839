// The wire codec of the protocol model: byte fixtures, decoding rules,
// malformed input and printable forms.
#include <gtest/gtest.h>

#include <functional>

#include "rift_foundation/models/encoding.hpp"
#include "support/hex.hpp"

namespace {

using namespace rift_foundation::models::encoding;
using rift_foundation::thrift::read_from_bytes;
using rift_foundation::thrift::to_debug_string;
using rift_foundation::thrift::write_to_bytes;
using rift_test::hex;
using rift_test::to_hex;

// Encoding of south_node_tie() with its default originator, checked by the "TIE ID" fixture; it is
// also spliced into the TIE header, TIDE and error-case strings, so editing it changes all of them
// at once.
const char* const kTieId = "08 00 01 00 00 00 01 0A 00 02 00 00 00 00 00 00 00 01 08 00 03 00 00 00 02 08 00 04 00 00 00 01 00";
// Encoding of header_v9() with no level, so writing a decoded header back gives these bytes
// exactly; several cases drop its last token to add fields before the closing byte.
const char* const kHeader = "06 00 01 00 09 06 00 02 00 00 0A 00 03 00 00 00 00 00 00 00 01 00";
// Encoding of minimal_lie(); the LIE packet fixture and several malformed cases embed it verbatim.
const char* const kLie = "08 00 02 00 00 00 01 06 00 03 1B 26 06 00 09 00 03 00";

// Builds the encoding of header_5_600() around kTieId, so the TIE header, TIRE and TIE packet
// fixtures share one source of bytes.
std::string tie_header_hex() {
  return std::string("0C 00 02 ") + kTieId + " 08 00 03 00 00 00 05 08 00 04 00 00 02 58 00";
}

// The default originator 1 keeps this equal to the value behind kTieId; the ordering test passes
// -1 to get a TIE ID that sorts first.
TIEID south_node_tie(int64_t originator = 1) { return {TieDirectionType::SOUTH, originator, TIETypeType::NODETIETYPE, 1}; }
// Pairs the default TIE ID with sequence number 5 and the value 600; tie_header_hex() is its exact
// encoding.
TIEHeader header_5_600() { return {south_node_tie(), 5, 600}; }
// Sets only local_id, flood_port and holdtime; the malformed cases show that leaving out local_id
// or holdtime fails decoding, while every other field stays absent and is left out of kLie.
LIEPacket minimal_lie() {
  LIEPacket lie;
  lie.local_id = 1;
  lie.flood_port = 6950;
  lie.holdtime = 3;
  return lie;
}
// Major version 9, minor 0 and no level, which is why kHeader has no level field and the
// written-back header test can check that the level stays absent.
PacketHeader header_v9(int64_t sender = 1) { return {9, 0, sender, std::nullopt}; }

IPPrefixType v4(const char* dotted, int8_t len) {
  unsigned a, b, c, d;
  std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  // The shifts run on unsigned values, so an octet of 128 or more cannot overflow a signed int;
  // only the final cast produces the negative address that the signed ordering tests depend on.
  return IPPrefixType::v4(static_cast<int32_t>((a << 24) | (b << 16) | (c << 8) | d), len);
}
// The length is a signed 8-bit value, so -128 stands for the /128 fixture whose length byte is
// 0x80.
IPPrefixType v6(std::vector<uint8_t> bytes, int8_t len) { return IPPrefixType::v6(std::move(bytes), len); }
// A full 16-byte address; PrefixOrderIsSignedIPv4ThenIPv6 compares it against a 4-byte vector
// holding the same leading bytes.
std::vector<uint8_t> db8() { return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// A value with its exact encoding; both directions are checked.
struct Fixture {
  std::string name;
  std::string hex;
  // Encodes the captured value, and the bytes are compared against the fixed hex rather than a
  // decoded copy, so reader and writer cannot agree on a wrong form without being noticed.
  std::function<std::vector<uint8_t>()> encode;
  // Decodes the fixture bytes and reports whether the result equals the captured value; a decode
  // error also counts as false.
  std::function<bool(std::span<const uint8_t>)> decodes_to_value;
};

// Both closures capture the value by copy, so fixtures of different types fit in one vector and
// stay valid after the locals they were built from go out of scope.
template <class T>
Fixture fixture(std::string name, T value, std::string h) {
  return {std::move(name), std::move(h), [value] { return write_to_bytes(value).value(); },
          [value](std::span<const uint8_t> b) {
            auto r = read_from_bytes<T>(b);
            return r.ok() && *r == value;
          }};
}

// Every fixture is checked both ways: the value must write exactly its bytes, and those bytes must
// read back to an equal value.
TEST(CodecFixtures, EveryFixtureRoundTripsExactly) {
  LIEPacket lie_caps = minimal_lie();
  // Adds the capabilities struct, so this fixture differs from kLie only by the nested
  // capabilities field.
  lie_caps.capabilities = NodeCapabilities::default_capabilities();
  LIEPacket lie_ffff = minimal_lie();
  // 65535 does not fit a signed 16-bit port, so the conversion wraps it to -1, and the fixture
  // shows it still goes on the wire as FF FF.
  lie_ffff.flood_port = static_cast<int16_t>(0xFFFF);

  // Both range ends use the same TIE ID and the header list is empty, which must still be written
  // as an empty list rather than left out.
  TIDEPacket empty_tide{south_node_tie(), south_node_tie(), {}};
  TIREPacket tire;
  // header_5_600() matches tie_header_hex(), which the TIRE fixture embeds after its set prefix.
  tire.headers.insert(header_5_600());

  PrefixTIEElement ten8;
  ten8.prefixes.insert_or_assign(v4("10.0.0.0", 8), PrefixAttributes{1});
  NodeTIEElement node2;
  node2.level = 2;
  NodeNeighborsTIEElement neigh;
  neigh.level = 1;
  // emplace makes link_ids present but empty, a state apart from absent; the fixture pins how the
  // empty set goes on the wire.
  neigh.link_ids.emplace();
  neigh.bandwidth = 100;

  ProtocolPacket lie_packet{header_v9(), PacketContent{minimal_lie()}};
  ProtocolPacket tie_packet{header_v9(), PacketContent{TIEPacket{header_5_600(), TIEElement::prefixes(ten8)}}};
  // Kept as a named string because the TIE packet fixture nests the same element bytes inside its
  // union wrappers.
  const std::string ten8_hex =
      "0D 00 01 0C 0C 00 00 00 01 0C 00 01 08 00 01 0A 00 00 00 03 00 02 08 00 00 08 00 02 00 00 00 01 00 00";

  std::vector<Fixture> fixtures = {
      fixture("header without level", header_v9(), kHeader),
      fixture("minimal LIE", minimal_lie(), kLie),
      fixture("LIE with default capabilities", lie_caps,
              "08 00 02 00 00 00 01 06 00 03 1B 26 0C 00 08 02 00 01 01 00 06 00 09 00 03 00"),
      fixture("LIE flood port 65535", lie_ffff, "08 00 02 00 00 00 01 06 00 03 FF FF 06 00 09 00 03 00"),
      fixture("empty capabilities", NodeCapabilities{}, "00"),
      fixture("TIE ID", south_node_tie(), kTieId),
      fixture("TIE header", header_5_600(), tie_header_hex()),
      fixture("TIDE without headers", empty_tide,
              std::string("0C 00 01 ") + kTieId + " 0C 00 02 " + kTieId + " 0F 00 03 0C 00 00 00 00 00"),
      fixture("TIRE", tire, "0E 00 01 0C 00 00 00 01 " + tie_header_hex() + " 00"),
      fixture("prefix element 10.0.0.0/8", ten8, ten8_hex),
      fixture("node element without neighbours", node2, "06 00 01 00 02 0D 00 02 0A 0C 00 00 00 00 00"),
      fixture("neighbour with empty link set", neigh, "06 00 02 00 01 0E 00 04 0C 00 00 00 00 08 00 05 00 00 00 64 00"),
      fixture("IPv4 prefix", v4("10.0.0.0", 8), "0C 00 01 08 00 01 0A 00 00 00 03 00 02 08 00 00"),
      fixture("IPv6 prefix", v6(db8(), 32),
              "0C 00 02 0B 00 01 00 00 00 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 00 03 00 02 20 00 00"),
      fixture("IPv6 /128 carried as 0x80", v6(db8(), -128),
              "0C 00 02 0B 00 01 00 00 00 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 00 03 00 02 80 00 00"),
      fixture("LIE packet", lie_packet, std::string("0C 00 01 ") + kHeader + " 0C 00 02 0C 00 01 " + kLie + " 00 00"),
      fixture("TIE packet", tie_packet,
              std::string("0C 00 01 ") + kHeader + " 0C 00 02 0C 00 04 0C 00 01 " + tie_header_hex() +
                  " 0C 00 02 0C 00 02 " + ten8_hex + " 00 00 00 00"),
  };
  // Guards the composed TIE header string: a missing or extra token in kTieId or tie_header_hex()
  // moves the count away from 51 (3 + 33 + 7 + 7 + 1) and fails here before any fixture is
  // compared.
  ASSERT_EQ(hex(tie_header_hex()).size(), 51u);
  for (const auto& f : fixtures) {
    // Names the failing fixture, since all of them share the two expectations below.
    SCOPED_TRACE(f.name);
    // Comparing hex strings instead of byte vectors makes a mismatch print both encodings in the
    // same spaced form as the fixtures.
    EXPECT_EQ(to_hex(f.encode()), to_hex(hex(f.hex)));
    EXPECT_TRUE(f.decodes_to_value(hex(f.hex)));
  }
}

// Each container is filled out of ascending order, so the encoder must order keys itself.
TEST(CodecOrder, ContainersAreWrittenInAscendingOrder) {
  NodeTIEElement node;
  node.level = 2;
  // Key 7 goes in before key 3, yet the searched byte run requires 3 first.
  node.neighbors.insert_or_assign(7, NodeNeighborsTIEElement{1, {}, {}, {}});
  node.neighbors.insert_or_assign(3, NodeNeighborsTIEElement{1, {}, {}, {}});
  // Three members given out of order, one of them negative; the expected run lists them in
  // ascending signed order, so -1 must be written first.
  node.visible_in_same_level = rift_foundation::FlatSet<int64_t>{5, -1, 3};
  auto bytes = to_hex(write_to_bytes(node).value());
  EXPECT_NE(bytes.find("0D 00 02 0A 0C 00 00 00 02 00 00 00 00 00 00 00 03"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("0E 00 06 0A 00 00 00 03 FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 03"), std::string::npos);

  PrefixTIEElement p;
  p.prefixes.insert_or_assign(v4("10.0.0.0", 8), PrefixAttributes{1});
  p.prefixes.insert_or_assign(v4("192.168.0.0", 16), PrefixAttributes{1});
  auto pb = to_hex(write_to_bytes(p).value());
  EXPECT_LT(pb.find("C0 A8 00 00"), pb.find("0A 00 00 00"));

  TIREPacket tire;
  tire.headers.insert({south_node_tie(1), 6, 600});
  // Same TIE ID as the line before with a lower sequence number, so it must sort before it.
  tire.headers.insert({south_node_tie(1), 5, 600});
  tire.headers.insert({south_node_tie(-1), 9, 600});
  // Equal to an earlier insert, so the set keeps one copy and the size stays 3.
  tire.headers.insert({south_node_tie(1), 5, 600});
  ASSERT_EQ(tire.headers.size(), 3u);
  // Originator -1 sorts before 1, so headers compare the TIE ID before the sequence number and
  // treat the originator as signed.
  EXPECT_EQ(tire.headers[0].tieid.originator, -1);
  EXPECT_EQ(tire.headers[1].seq_nr, 5);
  EXPECT_EQ(tire.headers[2].seq_nr, 6);
}

TEST(CodecOrder, PrefixOrderIsSignedIPv4ThenIPv6) {
  std::vector<uint8_t> four = {0x20, 0x01, 0x0d, 0xb8};
  rift_foundation::FlatSet<IPPrefixType> s{v6({}, 0), v4("10.0.0.0", 16), v4("192.168.0.0", 16), v4("10.0.0.0", 8)};
  std::vector<IPPrefixType> expect{v4("192.168.0.0", 16), v4("10.0.0.0", 8), v4("10.0.0.0", 16), v6({}, 0)};
  EXPECT_EQ(s.items(), expect);
  // IPv6 addresses compare byte by byte, so a 4-byte address that is a prefix of the 16-byte one
  // sorts first at equal length.
  EXPECT_LT(v6(four, 32), v6(db8(), 32));
  // Equal addresses fall back to the length compared as signed, so -128, the /128 form, sorts
  // before 0.
  EXPECT_LT(v6(db8(), -128), v6(db8(), 0));
  // Equal prefixes are not less than each other, keeping the ordering strict.
  EXPECT_FALSE(v4("10.0.0.0", 8) < v4("10.0.0.0", 8));
}

// Decoding rules that a well-formed but unusual sender exercises.
TEST(CodecDecoding, UnusualButValidInputs) {
  // Each case carries its own check, since the rules under test end in different types and fields.
  struct Case {
    std::string name;
    std::string hex;
    std::function<void(std::span<const uint8_t>)> check;
  };
  // Returns a check bound to the expected header; an ASSERT failing inside the returned void
  // lambda leaves only that lambda, so the loop below still runs the later cases.
  auto header_is = [](PacketHeader expect) {
    return [expect](std::span<const uint8_t> b) {
      auto r = read_from_bytes<PacketHeader>(b);
      ASSERT_TRUE(r.ok()) << r.error().describe();
      EXPECT_EQ(*r, expect);
    };
  };
  // Every input here is unusual but well formed; the case name states the decoding rule and the
  // check confirms the value it must yield.
  std::vector<Case> cases = {
      {"fields in any order", "0A 00 03 00 00 00 00 00 00 00 01 06 00 02 00 00 06 00 01 00 09 00", header_is(header_v9())},
      {"repeated id keeps the last", "06 00 01 00 07 06 00 01 00 09 06 00 02 00 00 0A 00 03 00 00 00 00 00 00 00 01 00",
       header_is(header_v9())},
      {"unknown nested field skipped",
       std::string(kHeader).substr(0, std::string(kHeader).size() - 2) +
           "0C 00 63 0F 00 01 08 00 00 00 02 00 00 00 01 00 00 00 02 00 00",
       header_is(header_v9())},
      {"declared type wins over header code", "08 00 01 00 09 06 00 02 00 00 0A 00 03 00 00 00 00 00 00 00 01 00",
       header_is(header_v9())},
      {"valid UTF-8 in a skipped string",
       std::string(kHeader).substr(0, std::string(kHeader).size() - 2) + "0B 00 63 00 00 00 02 C3 A9 00",
       header_is(header_v9())},
      {"bool byte 2 is true", "02 00 01 02 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<NodeFlags>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         // A bool byte of 2 is read as true rather than refused.
         EXPECT_EQ(r->overload, std::optional<bool>(true));
       }},
      {"negative list count reads empty",
       std::string("0C 00 01 ") + kTieId + " 0C 00 02 " + kTieId + " 0F 00 03 0C FF FF FF FF 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<TIDEPacket>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         // A negative count reads as an empty list instead of an error, and the closing byte after
         // it still ends the packet.
         EXPECT_TRUE(r->headers.empty());
       }},
      {"repeated TIRE header collapses",
       "0E 00 01 0C 00 00 00 02 " + tie_header_hex() + " " + tie_header_hex() + " 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<TIREPacket>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         // Two identical headers on the wire collapse to one entry in the decoded set.
         EXPECT_EQ(r->headers.size(), 1u);
       }},
      {"TIE header with a field 1 skips it", "08 00 01 00 00 00 07 " + tie_header_hex(),
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<TIEHeader>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         // The unexpected field 1 sent before the real fields is skipped, so the result still
         // equals header_5_600().
         EXPECT_EQ(*r, header_5_600());
       }},
      {"duplicate map key keeps the second value",
       "06 00 01 00 02 0D 00 02 0A 0C 00 00 00 02 00 00 00 00 00 00 00 05 06 00 02 00 01 00 "
       "00 00 00 00 00 00 00 05 06 00 02 00 03 00 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<NodeTIEElement>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         ASSERT_EQ(r->neighbors.size(), 1u);
         // Key 5 arrives twice; the later entry replaces the earlier one, so the level read is 3
         // from the second entry.
         EXPECT_EQ(r->neighbors.get(5)->level, 3);
       }},
      {"unsorted map is sorted", 
       "06 00 01 00 02 0D 00 02 0A 0C 00 00 00 02 00 00 00 00 00 00 00 07 06 00 02 00 01 00 "
       "00 00 00 00 00 00 00 03 06 00 02 00 01 00 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<NodeTIEElement>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         ASSERT_EQ(r->neighbors.size(), 2u);
         // Keys arrive as 7 then 3; iteration still starts at 3, so the decoded map is ordered
         // whatever the wire order.
         EXPECT_EQ(r->neighbors.begin()->first, 3);
       }},
      {"field id 1 of a neighbour entry is ignored", "08 00 01 00 00 00 09 06 00 02 00 01 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<NodeNeighborsTIEElement>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         EXPECT_EQ(r->level, 1);
         // The value under field 1 is dropped, so cost stays absent rather than picking it up.
         EXPECT_FALSE(r->cost.has_value());
       }},
      {"capabilities keep an absent flood_reduction", "08 00 02 00 00 00 01 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<NodeCapabilities>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         // Only leaf_indications was sent; flood_reduction stays absent instead of taking the
         // value default_capabilities() sets.
         EXPECT_FALSE(r->flood_reduction.has_value());
         EXPECT_EQ(r->leaf_indications, LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES);
       }},
      {"TIE ID fields in reverse order",
       "08 00 04 00 00 00 01 08 00 03 00 00 00 02 0A 00 02 00 00 00 00 00 00 00 01 08 00 01 00 00 00 01 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<TIEID>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         EXPECT_EQ(*r, south_node_tie());
       }},
      {"link pair with an i64-coded field is read by its declared type",
       "0A 00 01 00 00 00 07 08 00 02 00 00 00 09 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<LinkIDPair>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         EXPECT_EQ(r->local_id, 7);
         EXPECT_EQ(r->remote_id, 9);
       }},
      {"ILLEGAL and DIRECTIONMAXVALUE directions are read",
       "08 00 01 00 00 00 03 0A 00 02 00 00 00 00 00 00 00 01 08 00 03 00 00 00 00 08 00 04 00 00 00 01 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<TIEID>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         // Constants at the edges of the declared sets still decode; only constants outside them,
         // as in the malformed cases, are refused.
         EXPECT_EQ(r->direction, TieDirectionType::DIRECTIONMAXVALUE);
         EXPECT_EQ(r->tietype, TIETypeType::ILLEGAL);
       }},
      {"IPv6 address of 4 bytes", "0C 00 02 0B 00 01 00 00 00 04 20 01 0D B8 03 00 02 20 00 00",
       [](std::span<const uint8_t> b) {
         auto r = read_from_bytes<IPPrefixType>(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         EXPECT_EQ(r->ipv6prefix()->address.size(), 4u);
         // The short address round-trips unchanged: writing it back gives the original bytes, so
         // its length is neither padded nor checked against 16.
         EXPECT_EQ(to_hex(write_to_bytes(*r).value()), to_hex(std::vector<uint8_t>(b.begin(), b.end())));
       }},
      {"trailing bytes after the packet are ignored",
       std::string("0C 00 01 ") + kHeader + " 0C 00 02 0C 00 01 " + kLie + " 00 00 FF FF 05 13",
       [](std::span<const uint8_t> b) {
         // decode_packet stops after the packet's closing byte and ignores what follows, unlike
         // the truncated inputs, which fail.
         auto r = decode_packet(b);
         ASSERT_TRUE(r.ok()) << r.error().describe();
         EXPECT_EQ(*r, (ProtocolPacket{header_v9(), PacketContent{minimal_lie()}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Converts the case's hex once and hands the same bytes to its check.
    auto bytes = hex(c.hex);
    c.check(bytes);
  }
}

// Reading kHeader leaves level absent, and writing it back must leave the field out rather than
// emit a default, giving the original bytes.
TEST(CodecDecoding, WrittenBackHeaderOmitsAbsentLevel) {
  auto r = read_from_bytes<PacketHeader>(hex(kHeader));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->level.has_value());
  EXPECT_EQ(to_hex(write_to_bytes(*r).value()), to_hex(hex(kHeader)));
}

// Nested unknown structs: the field's value is level 0; a value at level 64 is refused.
std::string nested_unknown(int levels) {
  // Drops the last two characters of kHeader, its closing "00" token, so the unknown fields land
  // inside the header struct.
  std::string h = std::string(kHeader).substr(0, std::string(kHeader).size() - 2);
  // Each pass opens one more unknown field nested inside the previous one.
  for (int i = 0; i < levels; ++i) h += "0C 00 63 ";
  // The innermost value sits below every opened level; at 64 levels the skipper refuses it, and
  // its message names the I32 it could not pass.
  h += "08 00 01 00 00 00 00 ";
  // One closing byte per opened level, then the header's own closing byte on return.
  for (int i = 0; i < levels; ++i) h += "00 ";
  return h + "00";
}

// One malformed input with the error it must produce: display is the phrase for the error kind,
// message the detail text.
struct Malformed {
  std::string name;
  std::string hex;
  // Returns CodecResult<int> so decoders of every type fit one std::function signature; only
  // success or the error matters.
  std::function<rift_foundation::thrift::CodecResult<int>(std::span<const uint8_t>)> decode;
  std::string display;
  std::string message;
};

template <class T>
std::function<rift_foundation::thrift::CodecResult<int>(std::span<const uint8_t>)> as() {
  return [](std::span<const uint8_t> b) -> rift_foundation::thrift::CodecResult<int> {
    auto r = read_from_bytes<T>(b);
    if (!r.ok()) return rift_foundation::err(std::move(r).error());
    return 0;
  };
}

// Missing required fields must report "protocol error", constants outside an enum and malformed
// unions "bad data", excess nesting the depth phrase, and short input "end of file", each with its
// exact message.
TEST(CodecMalformed, EachInputFailsWithItsKindAndMessage) {
  // Packet prefix holding the header; the union cases add the content field after it.
  const std::string hdr = std::string("0C 00 01 ") + kHeader;
  // Leading fields of a LIE without holdtime or the closing byte, so each case adds what it needs.
  const std::string lie_body = "08 00 02 00 00 00 01 06 00 03 1B 26 ";
  // Every end-of-file case shares this one message, whatever field the input ran out in.
  const std::string eof_msg = "failed to fill whole buffer";
  std::vector<Malformed> cases = {
      {"header without minor version", "06 00 01 00 09 0A 00 03 00 00 00 00 00 00 00 01 00", as<PacketHeader>(),
       "protocol error", "missing required field PacketHeader.minor_version"},
      {"LIE without local id", "06 00 03 1B 26 06 00 09 00 03 00", as<LIEPacket>(), "protocol error",
       "missing required field LIEPacket.local_id"},
      {"LIE without holdtime, others present", lie_body + "04 00 04 00 00 05 DC 00", as<LIEPacket>(), "protocol error",
       "missing required field LIEPacket.holdtime"},
      {"neighbour without remote id", lie_body + "0C 00 05 0A 00 01 00 00 00 00 00 00 00 07 00 06 00 09 00 03 00",
       as<LIEPacket>(), "protocol error", "missing required field Neighbor.remote_id"},
      {"TIE ID without tie_nr",
       "08 00 01 00 00 00 01 0A 00 02 00 00 00 00 00 00 00 01 08 00 03 00 00 00 02 00", as<TIEID>(), "protocol error",
       "missing required field TIEID.tie_nr"},
      {"TIE packet without element", "0C 00 01 " + tie_header_hex() + " 00", as<TIEPacket>(),
       "protocol error", "missing required field TIEPacket.element"},
      {"node element without neighbours", "06 00 01 00 02 00", as<NodeTIEElement>(), "protocol error",
       "missing required field NodeTIEElement.neighbors"},
      {"link pair without local id", "08 00 02 00 00 00 01 00", as<LinkIDPair>(), "protocol error",
       "missing required field LinkIDPair.local_id"},
      {"prefix without length", "0C 00 01 08 00 01 0A 00 00 00 00 00", as<IPPrefixType>(), "protocol error",
       "missing required field IPv4PrefixType.prefixlen"},
      {"packet without content", hdr + " 00", as<ProtocolPacket>(), "protocol error",
       "missing required field ProtocolPacket.content"},
      {"leaf indication 2", lie_body + "0C 00 08 08 00 02 00 00 00 02 00 06 00 09 00 03 00", as<LIEPacket>(),
       "bad data", "cannot convert enum constant 2 to LeafIndications"},
      {"direction 4", "08 00 01 00 00 00 04 00", as<TIEID>(), "bad data",
       "cannot convert enum constant 4 to TieDirectionType"},
      {"direction 4 in a complete TIE ID",
       "08 00 01 00 00 00 04 0A 00 02 00 00 00 00 00 00 00 01 08 00 03 00 00 00 02 08 00 04 00 00 00 01 00",
       as<TIEID>(), "bad data", "cannot convert enum constant 4 to TieDirectionType"},
      {"TIE type 8 in a complete TIE ID",
       "08 00 01 00 00 00 01 0A 00 02 00 00 00 00 00 00 00 01 08 00 03 00 00 00 08 08 00 04 00 00 00 01 00",
       as<TIEID>(), "bad data", "cannot convert enum constant 8 to TIETypeType"},
      {"empty content union", hdr + " 0C 00 02 00 00", as<ProtocolPacket>(), "bad data",
       "received empty union from remote PacketContent"},
      {"two content members", hdr + " 0C 00 02 0C 00 01 " + kLie + " 0C 00 01 " + kLie + " 00 00",
       as<ProtocolPacket>(), "bad data", "received multiple fields for union from remote PacketContent"},
      {"known and unknown member", hdr + " 0C 00 02 0C 00 01 " + kLie + " 08 00 07 00 00 00 00 00 00",
       as<ProtocolPacket>(), "bad data", "received multiple fields for union from remote PacketContent"},
      {"unknown member only", hdr + " 0C 00 02 08 00 05 00 00 00 00 00 00", as<ProtocolPacket>(), "bad data",
       "received unknown field for union from remote PacketContent"},
      {"element with node and prefixes",
       "0C 00 01 06 00 01 00 02 0D 00 02 0A 0C 00 00 00 00 00 0C 00 02 0D 00 01 0C 0C 00 00 00 00 00 00",
       as<TIEElement>(), "bad data", "received multiple fields for union from remote TIEElement"},
      {"prefix with both families", "0C 00 01 08 00 01 0A 00 00 00 03 00 02 08 00 0C 00 01 08 00 01 0A 00 00 00 03 00 02 08 00 00",
       as<IPPrefixType>(), "bad data", "received multiple fields for union from remote IPPrefixType"},
      {"undefined field type code", "05 00 01 00", as<PacketHeader>(), "bad data", "cannot convert 5 to TType"},
      {"undefined container element code", "0F 00 01 07 00 00 00 00 00", as<TIREPacket>(), "bad data",
       "cannot convert 7 to TType"},
      {"field type code 9", "09 00 01 00 00 00 00 00 00 00 09 00", as<PacketHeader>(), "bad data",
       "cannot convert 9 to TType"},
      {"unknown field of type code 9", "09 00 63 00 00 00 00 00 00 00 00 " + std::string(kHeader), as<PacketHeader>(),
       "bad data", "cannot convert 9 to TType"},
      {"list element code 9", "0F 00 01 09 00 00 00 00 00", as<TIREPacket>(), "bad data", "cannot convert 9 to TType"},
      {"map value code 9", "06 00 01 00 02 0D 00 02 0A 09 00 00 00 00 00", as<NodeTIEElement>(), "bad data",
       "cannot convert 9 to TType"},
      {"unskippable void", "01 00 63 00", as<PacketHeader>(), "protocol error", "cannot skip field type Void"},
      {"unskippable utf8", "10 00 63 00", as<PacketHeader>(), "protocol error", "cannot skip field type Utf8"},
      {"unskippable utf16", "11 00 63 00", as<PacketHeader>(), "protocol error", "cannot skip field type Utf16"},
      {"depth 64", nested_unknown(64), as<PacketHeader>(), "maximum skip depth reached", "cannot parse past I32"},
      {"invalid UTF-8 in a name", "0B 00 01 00 00 00 02 C3 28 " + lie_body + "06 00 09 00 03 00", as<LIEPacket>(),
       "bad data", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"invalid UTF-8 in a skipped string", "0B 00 63 00 00 00 03 61 62 FF " + std::string(kHeader), as<PacketHeader>(),
       "bad data", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"empty datagram", "", as<ProtocolPacket>(), "end of file", eof_msg},
      {"truncated datagram", hdr + " 0C 00 02 0C 00 01 08 00 02 00", as<ProtocolPacket>(), "end of file", eof_msg},
      {"string longer than the datagram", "0B 00 01 00 00 00 09 41 41 " + lie_body, as<LIEPacket>(), "end of file",
       eof_msg},
      {"huge list count in a short datagram",
       std::string("0C 00 01 ") + kTieId + " 0C 00 02 " + kTieId + " 0F 00 03 0C 7F FF FF FF 0C 00 02",
       as<TIDEPacket>(), "end of file", eof_msg},
      {"huge map count in a short datagram", "06 00 01 00 02 0D 00 02 0A 0C 7F FF FF FF 00 00", as<NodeTIEElement>(),
       "end of file", eof_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(hex(c.hex));
    // ASSERT_FALSE here leaves the whole test, so an input that decodes by mistake hides the cases
    // after it; error() is only reached for a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// One level below the refused depth: 63 nested unknown structs are still skipped and the header
// decodes.
TEST(CodecMalformed, SixtyThreeLevelsOfUnknownNestingAreSkipped) {
  EXPECT_TRUE(read_from_bytes<PacketHeader>(hex(nested_unknown(63))).ok());
}

// Every strict prefix of a valid packet, from zero bytes to one short of full, must fail with end
// of file and never decode as something shorter.
TEST(CodecMalformed, EveryTruncationOfAValidPacketFails) {
  TIEPacket tie{header_5_600(), TIEElement::node(NodeTIEElement{})};
  // Replaces the node element built above, so the packet carries two key-value pairs with strings
  // of different lengths.
  tie.element = TIEElement::keyvalues(KeyValueTIEElement{{{"a", "b"}, {"key", "value"}}});
  auto full = write_to_bytes(ProtocolPacket{header_v9(), PacketContent{tie}}).value();
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A span over only the first n bytes, so the decoder sees a datagram cut at that point.
    auto r = decode_packet(std::span<const uint8_t>(full.data(), n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().display(), "end of file");
  }
  // The full length decodes, so the failures above come from truncation alone.
  EXPECT_TRUE(decode_packet(full).ok());
}

// Puts the string in the LIE name; the next two builders place it in a node name and in a
// key-value key and value.
ProtocolPacket lie_named(std::string name) {
  LIEPacket lie = minimal_lie();
  lie.name = std::move(name);
  return {header_v9(), PacketContent{lie}};
}

ProtocolPacket node_tie_named(std::string name) {
  NodeTIEElement node;
  node.level = 2;
  node.name = std::move(name);
  return {header_v9(), PacketContent{TIEPacket{header_5_600(), TIEElement::node(node)}}};
}

ProtocolPacket keyvalue_tie(std::string key, std::string value) {
  KeyValueTIEElement kv;
  kv.keyvalues.insert_or_assign(std::move(key), std::move(value));
  return {header_v9(), PacketContent{TIEPacket{header_5_600(), TIEElement::keyvalues(kv)}}};
}

// A string that is not UTF-8 would make every receiver drop the packet: the
// encoder refuses it, and the buffer serves the next packet as before.
TEST(CodecEncoding, StringsThatAreNotUtf8AreRefused) {
  // Every refusal message is this prefix followed by the validator's detail.
  const std::string prefix = "cannot write a string that is not valid UTF-8: ";
  struct Case {
    std::string name;
    ProtocolPacket packet;
    std::string message;
  };
  // Each detail names the byte index where validation stopped: 20 for a bad byte after 20 ASCII
  // letters, 3 for the lead byte in "abc\xC0z", and 6 for a lead byte at the end of "spine-" with
  // nothing after it.
  const Case cases[] = {
      {"LIE name FF FE", lie_named("\xFF\xFE"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad byte after 20 ASCII bytes", lie_named(std::string(20, 'a') + "\x80"),
       "invalid utf-8 sequence of 1 bytes from index 20"},
      {"bad byte among 5", lie_named("abc\xC0z"), "invalid utf-8 sequence of 1 bytes from index 3"},
      {"node name cut in a sequence", node_tie_named("spine-\xC3"), "incomplete utf-8 byte sequence from index 6"},
      {"surrogate in a key-value value", keyvalue_tie("k", "\xED\xA0\x80"),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad key-value key", keyvalue_tie("\xFFkey", "v"), "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // One buffer serves every case, so a refused encode must leave nothing that the next encode
  // would send.
  auto buffer = PacketBuffer::with_capacity(512);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_packet(c.packet, buffer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "bad data");
    EXPECT_EQ(r.error().message(), prefix + c.message);
    // The one-shot writer must reject the packet with an error equal to the buffered encoder's.
    auto whole = write_to_bytes(c.packet);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error(), r.error());

    // Encodes a valid packet into the same buffer right after the failure; equality with
    // write_to_bytes shows no bytes from the refused packet remain.
    auto next = encode_packet(lie_named("leaf-1"), buffer);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, write_to_bytes(lie_named("leaf-1")).value());
  }
}

TEST(CodecEncoding, Utf8AndAsciiStringsOfEveryShortLengthRoundTrip) {
  // Covers the empty string and 2-, 3- and 4-byte UTF-8 sequences, each one placed in a LIE name,
  // a node name, and both key and value of a key-value element.
  std::vector<std::string> names = {"", "spine-\xC3\x84", "\xE2\x82\xAC", "\xF0\x9F\x98\x80-x"};
  // ASCII strings of lengths 1 to 17, each filled with one letter picked from its length: n = 1
  // gives "b", n = 17 gives "r".
  for (std::size_t n = 1; n <= 17; ++n) names.push_back(std::string(n, 'a' + static_cast<char>(n)));
  // Again one buffer serves every encode, and each encode must yield only its own packet.
  auto buffer = PacketBuffer::with_capacity(512);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    for (const auto& packet : {lie_named(name), node_tie_named(name), keyvalue_tie(name, name)}) {
      auto bytes = encode_packet(packet, buffer);
      ASSERT_TRUE(bytes.ok()) << bytes.error().describe();
      auto back = decode_packet(*bytes);
      ASSERT_TRUE(back.ok()) << back.error().describe();
      // Decoding must return an equal packet, so every string arrives unchanged.
      EXPECT_EQ(*back, packet);
    }
  }
}

// Every length up to 17 with one non-ASCII byte at each place: the ASCII
// check of the encoder and decoder must see it wherever it sits.
TEST(CodecEncoding, AsciiCheckSeesEveryPlace) {
  // Puts one byte 0x80 at each position of every length from 1 to 17, so no place in a short
  // string goes unchecked.
  for (std::size_t n = 1; n <= 17; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string s(n, 'x');
      s[at] = static_cast<char>(0x80);
      // The span views the storage of s, so writing s[at] afterwards changes what the span sees
      // without building it again.
      auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      EXPECT_FALSE(rift_foundation::thrift::all_ascii(span)) << n << " " << at;
      // Restoring ASCII at the same place must make the same span pass, so the failure came from
      // that position alone.
      s[at] = 'y';
      EXPECT_TRUE(rift_foundation::thrift::all_ascii(span)) << n << " " << at;
    }
  }
}

TEST(CodecEnums, ConversionsFromNumbers) {
  // Constants 0 to 7 convert; 8 just past the range and -1 below it are refused with a message
  // naming the constant and the type.
  for (int32_t v = 0; v <= 7; ++v) EXPECT_TRUE(rift_foundation::thrift::enum_try_from<TIETypeType>(v).ok()) << v;
  for (int32_t v : {8, -1}) {
    auto r = rift_foundation::thrift::enum_try_from<TIETypeType>(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("cannot convert enum constant {} to TIETypeType", v));
  }
  auto af = rift_foundation::thrift::enum_try_from<AddressFamilyType>(5);
  ASSERT_FALSE(af.ok());
  EXPECT_EQ(af.error().message(), "cannot convert enum constant 5 to AddressFamilyType");

  // The iterator yields the address families in order and, once exhausted, keeps returning nullopt
  // on every later call.
  AddressFamilyTypeIterator it;
  EXPECT_EQ(it.next(), AddressFamilyType::IPV4);
  EXPECT_EQ(it.next(), AddressFamilyType::IPV6);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(CodecPrintable, FormsMatchTheLogLines) {
  NodeTIEElement node;
  node.level = 2;
  NodeNeighborsTIEElement n{1, 1, rift_foundation::FlatSet<LinkIDPair>{{4096, 4097}}, 100};
  node.neighbors.insert_or_assign(3, n);
  LIEPacket named = minimal_lie();
  // The name holds quotes, which the printed form must escape inside Some("...").
  named.name = "a \"b\"";

  std::vector<std::pair<std::string, std::string>> cases = {
      {to_debug_string(PacketHeader{9, 0, 1001, 2}),
       "PacketHeader { major_version: 9, minor_version: 0, sender: 1001, level: Some(2) }"},
      {to_debug_string(TIEID{TieDirectionType::SOUTH, 1001, TIETypeType::NODETIETYPE, 1}),
       "TIEID { direction: SOUTH, originator: 1001, tietype: NODETIETYPE, tie_nr: 1 }"},
      {to_debug_string(node),
       "NodeTIEElement { level: 2, neighbors: {3: NodeNeighborsTIEElement { level: 1, cost: Some(1), link_ids: "
       "Some({LinkIDPair { local_id: 4096, remote_id: 4097 }}), bandwidth: Some(100) }}, capabilities: None, flags: "
       "None, name: None, visible_in_same_level: None, same_level_unknown_north_partitions: None }"},
      {to_debug_string(v4("10.0.0.0", 8)), "Ipv4prefix(IPv4PrefixType { address: 167772160, prefixlen: 8 })"},
      {to_debug_string(v4("192.168.0.0", 16)), "Ipv4prefix(IPv4PrefixType { address: -1062731776, prefixlen: 16 })"},
      {to_debug_string(v6(db8(), 32)),
       "Ipv6prefix(IPv6PrefixType { address: [32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], prefixlen: 32 })"},
      {to_debug_string(PacketContent{named}),
       "Lie(LIEPacket { name: Some(\"a \\\"b\\\"\"), local_id: 1, flood_port: 6950, link_mtu_size: None, neighbor: "
       "None, pod: None, nonce: None, capabilities: None, holdtime: 3, not_a_ztp_offer: None })"},
      {to_debug_string(TIDEPacket{south_node_tie(), south_node_tie(), {}}).substr(0, 25), "TIDEPacket { start_range:"},
      {to_debug_string(TIEElement::transitive_prefixes({})), "TransitivePrefixes(PrefixTIEElement { prefixes: {} })"},
      {to_debug_string(LeafIndications::LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES), "LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES"},
      {fmt::format("{}", NodeCapabilities::default_capabilities()),
       "NodeCapabilities { flood_reduction: Some(true), leaf_indications: None }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(CodecErrors, DisplayPhrases) {
  using rift_foundation::thrift::CodecError;
  using rift_foundation::thrift::ProtocolErrorKind;
  using rift_foundation::thrift::TransportErrorKind;
  // Each error kind maps to a fixed display phrase and the message "x" never appears in it;
  // SizeLimit reads "message too long" for both protocol and transport, while the two NegativeSize
  // kinds read differently.
  std::vector<std::pair<CodecError, std::string>> cases = {
      {CodecError::protocol(ProtocolErrorKind::Unknown, "x"), "protocol error"},
      {CodecError::protocol(ProtocolErrorKind::InvalidData, "x"), "bad data"},
      {CodecError::protocol(ProtocolErrorKind::NegativeSize, "x"), "negative message size"},
      {CodecError::protocol(ProtocolErrorKind::SizeLimit, "x"), "message too long"},
      {CodecError::protocol(ProtocolErrorKind::BadVersion, "x"), "invalid thrift version"},
      {CodecError::protocol(ProtocolErrorKind::NotImplemented, "x"), "not implemented"},
      {CodecError::protocol(ProtocolErrorKind::DepthLimit, "x"), "maximum skip depth reached"},
      {CodecError::transport(TransportErrorKind::EndOfFile, "x"), "end of file"},
      {CodecError::transport(TransportErrorKind::TimedOut, "x"), "timed out"},
      {CodecError::transport(TransportErrorKind::NotOpen, "x"), "not open"},
      {CodecError::transport(TransportErrorKind::AlreadyOpen, "x"), "already open"},
      {CodecError::transport(TransportErrorKind::NegativeSize, "x"), "negative size message"},
      {CodecError::transport(TransportErrorKind::SizeLimit, "x"), "message too long"},
      {CodecError::transport(TransportErrorKind::Unknown, "x"), "transport error"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.display(), want);
  // describe() joins the display phrase and the message with ": ".
  EXPECT_EQ(CodecError::protocol(ProtocolErrorKind::InvalidData, "m").describe(), "bad data: m");
}

// Treats the buffer as a positioned byte table: writes past the end grow it with zero fill, reads
// stop at the end, and take_written rewinds.
TEST(PacketBufferOps, TableOperations) {
  auto b = PacketBuffer::with_capacity(8);
  EXPECT_EQ(b.capacity(), 8u);
  const uint8_t abc[] = {1, 2, 3};
  // Position 5 lies past the empty content, so the write fills bytes 0 to 4 with zeros and puts 1
  // 2 3 at 5 to 7, filling the capacity of 8.
  b.set_position(5);
  EXPECT_EQ(b.write(abc), 3u);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(b.bytes().begin(), b.bytes().end())), "00 00 00 00 00 01 02 03");
  // Writing from 6 overwrites 02 03 and grows the content to 10 bytes, past the initial capacity
  // of 8.
  b.set_position(6);
  const uint8_t xy[] = {9, 9, 9, 9};
  b.write(xy);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(b.bytes().begin(), b.bytes().end())), "00 00 00 00 00 01 09 09 09 09");

  uint8_t area[4] = {7, 7, 7, 7};
  // A position past the end reads nothing and leaves the destination untouched.
  b.set_position(20);
  EXPECT_EQ(b.read(area), 0u);
  EXPECT_EQ(area[0], 7);
  b.set_position(8);
  // From position 8 only two of the 10 bytes remain, so the read is short and moves the position
  // to 10.
  EXPECT_EQ(b.read(area), 2u);
  EXPECT_EQ(b.position(), 10u);

  // take_written returns the current position of 10 and rewinds to 0.
  EXPECT_EQ(b.take_written(), 10u);
  EXPECT_EQ(b.position(), 0u);
  std::vector<uint8_t> out{42};
  // read_into appends the 10 bytes from position 0 after the existing 42, giving 11 elements, and
  // the second call finds nothing left.
  EXPECT_EQ(b.read_into(out), 10u);
  EXPECT_EQ(out.size(), 11u);
  EXPECT_EQ(b.read_into(out), 0u);
  // clear drops both the content and the position.
  b.clear();
  EXPECT_TRUE(b.bytes().empty());
  EXPECT_EQ(b.position(), 0u);

  rift_foundation::thrift::ByteVector received{1, 2};
  const uint8_t* storage = received.data();
  // from_vec takes over the vector's storage without copying, as the matching data pointer shows,
  // and reports a capacity of 256 for the 2-byte content.
  auto v = PacketBuffer::from_vec(std::move(received));
  EXPECT_EQ(v.bytes().data(), storage);
  EXPECT_EQ(v.bytes().size(), 2u);
  EXPECT_EQ(v.capacity(), 256u);
  EXPECT_EQ(v.position(), 0u);
}

// With one buffer reused, a long packet followed by a short one must leave exactly the short
// packet's bytes, with no tail from the first.
TEST(PacketBufferOps, SuccessiveEncodesLeaveExactDatagrams) {
  auto buffer = PacketBuffer::with_capacity(512);
  LIEPacket big = minimal_lie();
  // A 100-byte name makes the first datagram much longer than the second.
  big.name = std::string(100, 'x');
  ProtocolPacket first{header_v9(), PacketContent{big}};
  ProtocolPacket second{header_v9(), PacketContent{minimal_lie()}};
  auto a = encode_packet(first, buffer);
  auto b = encode_packet(second, buffer);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, write_to_bytes(first).value());
  EXPECT_EQ(*b, write_to_bytes(second).value());
  // 51 bytes, the parts of the LIE packet fixture: a 3-byte prefix, 22 bytes of kHeader, two
  // 3-byte prefixes, 18 bytes of kLie and 2 closing bytes.
  EXPECT_EQ(b->size(), 3 + 22 + 3 + 3 + 18 + 2u);
  auto back = decode_packet(*b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, second);
}

}  // namespace
