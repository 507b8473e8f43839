// The RIFT protocol model (encoding schema 9.0): packet header, LIE, TIE
// identifiers and headers, TIDE, TIRE, TIE elements, prefixes and the
// protocol packet envelope, with their wire codec and printable forms.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rift_foundation/flat_containers.hpp"
#include "rift_foundation/thrift/packet_buffer.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::models::encoding {

using thrift::Binary;
using thrift::CodecError;
using thrift::CodecResult;
using thrift::field;
using thrift::member;
using thrift::PacketBuffer;

// Besides the schema version, this value forms protocol_key_prefix(), so changing it moves every
// TIE, route and next-hop Redis key to a new prefix.
inline constexpr int16_t PROTOCOL_MAJOR_VERSION = 9;
inline constexpr int16_t PROTOCOL_MINOR_VERSION = 0;

// "9#": put before the Redis keys of TIEs, routes and next hops.
const std::string& protocol_key_prefix();

// ---- enumerations ------------------------------------------------------

enum class LeafIndications : int8_t { LEAF_ONLY = 0, LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES = 1 };

// Value 0 is ILLEGAL, which is also what a value-initialised field such as TIEID::direction{}
// holds; DIRECTIONMAXVALUE is a bound, not a direction.
enum class TieDirectionType : int8_t { ILLEGAL = 0, SOUTH = 1, NORTH = 2, DIRECTIONMAXVALUE = 3 };

// Values run 0..7 with no gaps; EnumInfo<TIETypeType>::names below is indexed by them, so a new
// type needs its name appended there and the array size raised.
enum class TIETypeType : int8_t {
  ILLEGAL = 0,
  TIETYPEMINVALUE = 1,
  NODETIETYPE = 2,
  PREFIXTIETYPE = 3,
  TRANSITIVEPREFIXTIETYPE = 4,
  PGPREFIXTIETYPE = 5,
  KEYVALUETIETYPE = 6,
  TIETYPEMAXVALUE = 7,
};

// AddressFamilyTypeIterator walks this enum by adding 1 from ADDRESSFAMILYMINVALUE until
// ADDRESSFAMILYMAXVALUE, so a value inserted between them would be yielded and one placed after
// MAXVALUE never would.
enum class AddressFamilyType : int8_t {
  ILLEGAL = 0,
  ADDRESSFAMILYMINVALUE = 1,
  IPV4 = 2,
  IPV6 = 3,
  ADDRESSFAMILYMAXVALUE = 4,
};

// The kinds of routes; the numeric order is the order of preference.
enum class RouteType : int8_t {
  // ILLEGAL, ROUTETYPEMINVALUE and ROUTETYPEMAXVALUE bracket the real kinds DISCARD (2) through
  // TRANSITIVESOUTHPREFIX (8).
  ILLEGAL = 0,
  ROUTETYPEMINVALUE = 1,
  DISCARD = 2,
  LOCALPREFIX = 3,
  SOUTHPGPPREFIX = 4,
  NORTHPGPPREFIX = 5,
  NORTHPREFIX = 6,
  SOUTHPREFIX = 7,
  TRANSITIVESOUTHPREFIX = 8,
  ROUTETYPEMAXVALUE = 9,
};

}  // namespace rift_foundation::models::encoding

namespace rift_foundation::thrift {

// In every specialisation here names[i] is the name of enum value i, since each enum counts up
// from 0 without gaps: TIETypeType names[3] is "PREFIXTIETYPE" because PREFIXTIETYPE is 3.
template <>
struct EnumInfo<models::encoding::LeafIndications> {
  static constexpr std::string_view type_name = "LeafIndications";
  static constexpr std::array<std::string_view, 2> names = {"LEAF_ONLY", "LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES"};
};
template <>
struct EnumInfo<models::encoding::TieDirectionType> {
  static constexpr std::string_view type_name = "TieDirectionType";
  static constexpr std::array<std::string_view, 4> names = {"ILLEGAL", "SOUTH", "NORTH", "DIRECTIONMAXVALUE"};
};
template <>
struct EnumInfo<models::encoding::TIETypeType> {
  static constexpr std::string_view type_name = "TIETypeType";
  static constexpr std::array<std::string_view, 8> names = {
      "ILLEGAL",       "TIETYPEMINVALUE", "NODETIETYPE",      "PREFIXTIETYPE", "TRANSITIVEPREFIXTIETYPE",
      "PGPREFIXTIETYPE", "KEYVALUETIETYPE", "TIETYPEMAXVALUE"};
};
template <>
struct EnumInfo<models::encoding::RouteType> {
  // Ten names for RouteType values 0..9; names[2] is "DISCARD" because DISCARD is 2.
  static constexpr std::string_view type_name = "RouteType";
  static constexpr std::array<std::string_view, 10> names = {
      "ILLEGAL",        "ROUTETYPEMINVALUE", "DISCARD",     "LOCALPREFIX",           "SOUTHPGPPREFIX",
      "NORTHPGPPREFIX", "NORTHPREFIX",       "SOUTHPREFIX", "TRANSITIVESOUTHPREFIX", "ROUTETYPEMAXVALUE"};
};
template <>
struct EnumInfo<models::encoding::AddressFamilyType> {
  static constexpr std::string_view type_name = "AddressFamilyType";
  static constexpr std::array<std::string_view, 5> names = {"ILLEGAL", "ADDRESSFAMILYMINVALUE", "IPV4", "IPV6",
                                                            "ADDRESSFAMILYMAXVALUE"};
};

}  // namespace rift_foundation::thrift

namespace rift_foundation::models::encoding {

// ---- addresses and prefixes --------------------------------------------

struct IPv4PrefixType {
  int32_t address{};
  int8_t prefixlen{};

  static constexpr std::string_view thrift_name = "IPv4PrefixType";
  // The number in field<N> is the Thrift field id used on the wire and the string is the field's
  // schema name; thrift_name and this tuple are what describe the struct to the codec.
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("address", &IPv4PrefixType::address), field<2>("prefixlen", &IPv4PrefixType::prefixlen)};
  }
  friend auto operator<=>(const IPv4PrefixType&, const IPv4PrefixType&) = default;
};

struct IPv6PrefixType {
  Binary address;
  int8_t prefixlen{};

  static constexpr std::string_view thrift_name = "IPv6PrefixType";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("address", &IPv6PrefixType::address), field<2>("prefixlen", &IPv6PrefixType::prefixlen)};
  }
  friend auto operator<=>(const IPv6PrefixType&, const IPv6PrefixType&) = default;
};

// One total order: IPv4 before IPv6; IPv4 by signed address, then length;
// IPv6 by address bytes, then signed length (a /128 is held as -128).
struct IPPrefixType {
  // Alternative i is carried as the union member with id i+1 in thrift_members, so reordering
  // either list changes which member goes on the wire.
  std::variant<IPv4PrefixType, IPv6PrefixType> value;

  static IPPrefixType v4(int32_t address, int8_t len) { return {IPv4PrefixType{address, len}}; }
  static IPPrefixType v6(Binary address, int8_t len) { return {IPv6PrefixType{std::move(address), len}}; }
  bool is_v4() const { return value.index() == 0; }
  // std::get_if returns nullptr when the other family is held; a returned pointer stays valid only
  // while this object is alive and unmodified.
  const IPv4PrefixType* ipv4prefix() const { return std::get_if<0>(&value); }
  const IPv6PrefixType* ipv6prefix() const { return std::get_if<1>(&value); }

  static constexpr std::string_view thrift_name = "IPPrefixType";
  // member<N>: N is the union field id; the two strings are the snake_case and CamelCase spellings
  // of the member's name.
  static constexpr auto thrift_members() {
    return std::tuple{member<1>("ipv4prefix", "Ipv4prefix"), member<2>("ipv6prefix", "Ipv6prefix")};
  }
  friend auto operator<=>(const IPPrefixType&, const IPPrefixType&) = default;
  friend bool operator==(const IPPrefixType&, const IPPrefixType&) = default;
};

// Written only (a socket's address in the link status); never decoded.
struct IPAddressType {
  // Index 0 holds an IPv4 address as int32_t and index 1 IPv6 bytes, matching members 1 and 2;
  // with only == defined it cannot be ordered.
  std::variant<int32_t, Binary> value;

  static constexpr std::string_view thrift_name = "IPAddressType";
  static constexpr auto thrift_members() {
    return std::tuple{member<1>("ipv4address", "Ipv4address"), member<2>("ipv6address", "Ipv6address")};
  }
  friend bool operator==(const IPAddressType&, const IPAddressType&) = default;
};

// Iterates the real address families: IPV4, then IPV6.
class AddressFamilyTypeIterator {
 public:
  // Returns IPV4, then IPV6, then nullopt on every later call; walking again needs a fresh
  // iterator.
  std::optional<AddressFamilyType> next();

 private:
  // held_ is the last value handed out; it starts on the MINVALUE sentinel so the first next()
  // steps onto IPV4.
  AddressFamilyType held_ = AddressFamilyType::ADDRESSFAMILYMINVALUE;
  bool ended_ = false;
};

// ---- packet header -----------------------------------------------------

struct PacketHeader {
  // Plain fields default to 0; level is optional, so an absent level is distinct from level 0.
  int16_t major_version{};
  int16_t minor_version{};
  int64_t sender{};
  std::optional<int16_t> level;

  static constexpr std::string_view thrift_name = "PacketHeader";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("major_version", &PacketHeader::major_version),
                      field<2>("minor_version", &PacketHeader::minor_version),
                      field<3>("sender", &PacketHeader::sender), field<4>("level", &PacketHeader::level)};
  }
  // Equality only; it compares all four fields, including whether level is present.
  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// ---- LIE ---------------------------------------------------------------

struct Neighbor {
  int64_t originator{};
  int32_t remote_id{};

  static constexpr std::string_view thrift_name = "Neighbor";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("originator", &Neighbor::originator), field<2>("remote_id", &Neighbor::remote_id)};
  }
  friend auto operator<=>(const Neighbor&, const Neighbor&) = default;
};

struct NodeCapabilities {
  // Both are optional, so an absent flag is distinct from false; the defaulted <=> orders nullopt
  // before any present value.
  std::optional<bool> flood_reduction;
  std::optional<LeafIndications> leaf_indications;

  // What a node starts with: flood reduction on, no leaf indications.
  static NodeCapabilities default_capabilities() { return {true, std::nullopt}; }

  static constexpr std::string_view thrift_name = "NodeCapabilities";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("flood_reduction", &NodeCapabilities::flood_reduction),
                      field<2>("leaf_indications", &NodeCapabilities::leaf_indications)};
  }
  friend auto operator<=>(const NodeCapabilities&, const NodeCapabilities&) = default;
};

// Only the std::optional members can be left absent; local_id, flood_port and holdtime always
// carry a value, 0 when not set.
struct LIEPacket {
  std::optional<std::string> name;
  int32_t local_id{};
  int16_t flood_port{};
  std::optional<int32_t> link_mtu_size;
  std::optional<Neighbor> neighbor;
  std::optional<int32_t> pod;
  std::optional<int64_t> nonce;
  std::optional<NodeCapabilities> capabilities;
  int16_t holdtime{};
  std::optional<bool> not_a_ztp_offer;

  static constexpr std::string_view thrift_name = "LIEPacket";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("name", &LIEPacket::name),
                      field<2>("local_id", &LIEPacket::local_id),
                      field<3>("flood_port", &LIEPacket::flood_port),
                      field<4>("link_mtu_size", &LIEPacket::link_mtu_size),
                      field<5>("neighbor", &LIEPacket::neighbor),
                      field<6>("pod", &LIEPacket::pod),
                      field<7>("nonce", &LIEPacket::nonce),
                      field<8>("capabilities", &LIEPacket::capabilities),
                      field<9>("holdtime", &LIEPacket::holdtime),
                      field<10>("not_a_ztp_offer", &LIEPacket::not_a_ztp_offer)};
  }
  // Only equality is defined, so LIE packets have no default ordering.
  friend bool operator==(const LIEPacket&, const LIEPacket&) = default;
};

// ---- TIE identifiers, headers, TIDE, TIRE -------------------------------

struct TIEID {
  // Defaulted <=> compares direction, originator, tietype, tie_nr in that order: every SOUTH (1)
  // TIE sorts before every NORTH (2) one, and within a direction TIEs group by originator. A
  // value-initialised TIEID (ILLEGAL, 0, ILLEGAL, 0) sorts before every TIEID with a real
  // direction.
  TieDirectionType direction{};
  int64_t originator{};
  TIETypeType tietype{};
  int32_t tie_nr{};

  static constexpr std::string_view thrift_name = "TIEID";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("direction", &TIEID::direction), field<2>("originator", &TIEID::originator),
                      field<3>("tietype", &TIEID::tietype), field<4>("tie_nr", &TIEID::tie_nr)};
  }
  friend auto operator<=>(const TIEID&, const TIEID&) = default;
};

struct TIEHeader {
  TIEID tieid;
  int32_t seq_nr{};
  int32_t lifetime{};

  static constexpr std::string_view thrift_name = "TIEHeader";
  // Field ids start at 2 here; there is no field 1.
  static constexpr auto thrift_fields() {
    return std::tuple{field<2>("tieid", &TIEHeader::tieid), field<3>("seq_nr", &TIEHeader::seq_nr),
                      field<4>("lifetime", &TIEHeader::lifetime)};
  }
  // Orders by tieid, then seq_nr, then lifetime, so two headers for the same TIE that differ only
  // in lifetime are distinct under this ordering and both stay in a TIREPacket's set.
  friend auto operator<=>(const TIEHeader&, const TIEHeader&) = default;
};

struct TIDEPacket {
  TIEID start_range;
  TIEID end_range;
  // A vector, so headers keep the order and any duplicates they were given.
  std::vector<TIEHeader> headers;

  static constexpr std::string_view thrift_name = "TIDEPacket";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("start_range", &TIDEPacket::start_range),
                      field<2>("end_range", &TIDEPacket::end_range), field<3>("headers", &TIDEPacket::headers)};
  }
  friend bool operator==(const TIDEPacket&, const TIDEPacket&) = default;
};

struct TIREPacket {
  // A FlatSet: duplicate headers collapse to one and iteration follows TIEHeader's ordering.
  FlatSet<TIEHeader> headers;

  static constexpr std::string_view thrift_name = "TIREPacket";
  static constexpr auto thrift_fields() { return std::tuple{field<1>("headers", &TIREPacket::headers)}; }
  friend bool operator==(const TIREPacket&, const TIREPacket&) = default;
};

// ---- TIE elements ------------------------------------------------------

struct LinkIDPair {
  int32_t local_id{};
  int32_t remote_id{};

  static constexpr std::string_view thrift_name = "LinkIDPair";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("local_id", &LinkIDPair::local_id), field<2>("remote_id", &LinkIDPair::remote_id)};
  }
  // Orders by local_id, then remote_id.
  friend auto operator<=>(const LinkIDPair&, const LinkIDPair&) = default;
};

struct NodeNeighborsTIEElement {
  int16_t level{};
  std::optional<int32_t> cost;
  // An absent link_ids differs from an empty set; present entries are unique and kept in
  // LinkIDPair order.
  std::optional<FlatSet<LinkIDPair>> link_ids;
  std::optional<int32_t> bandwidth;

  static constexpr std::string_view thrift_name = "NodeNeighborsTIEElement";
  // Field ids start at 2, as in TIEHeader; absent cost, link_ids and bandwidth are distinct from 0
  // or empty.
  static constexpr auto thrift_fields() {
    return std::tuple{field<2>("level", &NodeNeighborsTIEElement::level),
                      field<3>("cost", &NodeNeighborsTIEElement::cost),
                      field<4>("link_ids", &NodeNeighborsTIEElement::link_ids),
                      field<5>("bandwidth", &NodeNeighborsTIEElement::bandwidth)};
  }
  friend bool operator==(const NodeNeighborsTIEElement&, const NodeNeighborsTIEElement&) = default;
};

struct NodeFlags {
  std::optional<bool> overload;

  static constexpr std::string_view thrift_name = "NodeFlags";
  static constexpr auto thrift_fields() { return std::tuple{field<1>("overload", &NodeFlags::overload)}; }
  friend bool operator==(const NodeFlags&, const NodeFlags&) = default;
};

struct NodeTIEElement {
  int16_t level{};
  // One entry per 64-bit key, in ascending signed order, so a negative key comes first.
  FlatMap<int64_t, NodeNeighborsTIEElement> neighbors;
  std::optional<NodeCapabilities> capabilities;
  std::optional<NodeFlags> flags;
  std::optional<std::string> name;
  // Absent and present-but-empty are distinct states for these two sets.
  std::optional<FlatSet<int64_t>> visible_in_same_level;
  std::optional<FlatSet<int64_t>> same_level_unknown_north_partitions;

  static constexpr std::string_view thrift_name = "NodeTIEElement";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("level", &NodeTIEElement::level),
                      field<2>("neighbors", &NodeTIEElement::neighbors),
                      field<3>("capabilities", &NodeTIEElement::capabilities),
                      field<4>("flags", &NodeTIEElement::flags),
                      field<5>("name", &NodeTIEElement::name),
                      field<6>("visible_in_same_level", &NodeTIEElement::visible_in_same_level),
                      field<7>("same_level_unknown_north_partitions",
                               &NodeTIEElement::same_level_unknown_north_partitions)};
  }
  friend bool operator==(const NodeTIEElement&, const NodeTIEElement&) = default;
};

struct PrefixAttributes {
  // The only field, with id 2; the defaulted <=> orders attributes by metric alone.
  int32_t metric{};

  static constexpr std::string_view thrift_name = "PrefixAttributes";
  static constexpr auto thrift_fields() { return std::tuple{field<2>("metric", &PrefixAttributes::metric)}; }
  friend auto operator<=>(const PrefixAttributes&, const PrefixAttributes&) = default;
};

struct PrefixTIEElement {
  // Keys follow IPPrefixType's order, so every IPv4 prefix precedes every IPv6 one and each prefix
  // appears once.
  FlatMap<IPPrefixType, PrefixAttributes> prefixes;

  static constexpr std::string_view thrift_name = "PrefixTIEElement";
  static constexpr auto thrift_fields() { return std::tuple{field<1>("prefixes", &PrefixTIEElement::prefixes)}; }
  friend bool operator==(const PrefixTIEElement&, const PrefixTIEElement&) = default;
};

struct KeyValueTIEElement {
  // Keys are unique and compare as std::string, byte by byte.
  FlatMap<std::string, std::string> keyvalues;

  static constexpr std::string_view thrift_name = "KeyValueTIEElement";
  static constexpr auto thrift_fields() { return std::tuple{field<1>("keyvalues", &KeyValueTIEElement::keyvalues)}; }
  friend bool operator==(const KeyValueTIEElement&, const KeyValueTIEElement&) = default;
};

struct TIEElement {
  // Alternative order follows the member table: node, prefixes,
  // transitive_prefixes, keyvalues.
  std::variant<NodeTIEElement, PrefixTIEElement, PrefixTIEElement, KeyValueTIEElement> value;

  // The enumerator values equal the variant indices, which kind() relies on by casting index()
  // directly.
  enum Kind : std::size_t { NODE = 0, PREFIXES = 1, TRANSITIVE_PREFIXES = 2, KEYVALUES = 3 };
  // PrefixTIEElement appears twice in the variant, so constructing from it or std::get by type
  // would be ambiguous; each factory and accessor selects by index instead, keeping prefixes and
  // transitive_prefixes apart.
  static TIEElement node(NodeTIEElement e) { return {decltype(value)(std::in_place_index<NODE>, std::move(e))}; }
  static TIEElement prefixes(PrefixTIEElement e) {
    return {decltype(value)(std::in_place_index<PREFIXES>, std::move(e))};
  }
  static TIEElement transitive_prefixes(PrefixTIEElement e) {
    return {decltype(value)(std::in_place_index<TRANSITIVE_PREFIXES>, std::move(e))};
  }
  static TIEElement keyvalues(KeyValueTIEElement e) {
    return {decltype(value)(std::in_place_index<KEYVALUES>, std::move(e))};
  }
  Kind kind() const { return static_cast<Kind>(value.index()); }
  const NodeTIEElement* as_node() const { return std::get_if<NODE>(&value); }
  const PrefixTIEElement* as_prefixes() const { return std::get_if<PREFIXES>(&value); }
  // Each accessor returns nullptr unless that exact alternative is held: a transitive element
  // gives nullptr from as_prefixes() though both hold a PrefixTIEElement.
  const PrefixTIEElement* as_transitive_prefixes() const { return std::get_if<TRANSITIVE_PREFIXES>(&value); }
  const KeyValueTIEElement* as_keyvalues() const { return std::get_if<KEYVALUES>(&value); }

  static constexpr std::string_view thrift_name = "TIEElement";
  static constexpr auto thrift_members() {
    return std::tuple{member<1>("node", "Node"), member<2>("prefixes", "Prefixes"),
                      member<3>("transitive_prefixes", "TransitivePrefixes"), member<4>("keyvalues", "Keyvalues")};
  }
  friend bool operator==(const TIEElement&, const TIEElement&) = default;
};

struct TIEPacket {
  TIEHeader header;
  TIEElement element;

  static constexpr std::string_view thrift_name = "TIEPacket";
  static constexpr auto thrift_fields() {
    // The element's kind comes from its own variant index, independent of header.tieid.tietype.
    return std::tuple{field<1>("header", &TIEPacket::header), field<2>("element", &TIEPacket::element)};
  }
  friend bool operator==(const TIEPacket&, const TIEPacket&) = default;
};

// ---- envelope ----------------------------------------------------------

struct PacketContent {
  // Alternatives 0..3 carry union members 1..4 (lie, tide, tire, tie); the active index picks
  // which one is encoded.
  std::variant<LIEPacket, TIDEPacket, TIREPacket, TIEPacket> value;

  static constexpr std::string_view thrift_name = "PacketContent";
  static constexpr auto thrift_members() {
    return std::tuple{member<1>("lie", "Lie"), member<2>("tide", "Tide"), member<3>("tire", "Tire"),
                      member<4>("tie", "Tie")};
  }
  friend bool operator==(const PacketContent&, const PacketContent&) = default;
};

struct ProtocolPacket {
  // The envelope that decode_packet returns and encode_packet writes: header as field 1, content
  // as field 2.
  PacketHeader header;
  PacketContent content;

  static constexpr std::string_view thrift_name = "ProtocolPacket";
  static constexpr auto thrift_fields() {
    return std::tuple{field<1>("header", &ProtocolPacket::header), field<2>("content", &ProtocolPacket::content)};
  }
  friend bool operator==(const ProtocolPacket&, const ProtocolPacket&) = default;
};

// The peers' encode step: clears the buffer, writes the packet into it and
// returns a copy of exactly the packet's bytes, to be sent as one datagram.
// A string that is not valid UTF-8 fails the encode ("bad data").
CodecResult<std::vector<uint8_t>> encode_packet(const ProtocolPacket& packet, PacketBuffer& buffer);

// The peers' decode step: one packet from a received datagram. Bytes after
// the packet's final stop byte are ignored.
CodecResult<ProtocolPacket> decode_packet(std::span<const uint8_t> datagram);

}  // namespace rift_foundation::models::encoding

// Prefixes key hash maps directly.
template <>
struct std::hash<rift_foundation::models::encoding::IPPrefixType> {
  // Defined in encoding.cpp; it reads only the family, address and length, so prefixes equal under
  // == hash equally, which lets IPPrefixType key std::unordered_map.
  std::size_t operator()(const rift_foundation::models::encoding::IPPrefixType& p) const noexcept;
};
