// The RIFT packet model as a Thrift IDL, for comparing our codec against
// libthrift's generated code in the codec benchmark. Field ids, types and
// presence follow the protocol model; the encoding schema version is 9.0.

namespace cpp rift_bench_thrift

enum LeafIndications {
  LEAF_ONLY = 0,
  LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES = 1,
}

enum TieDirectionType {
  ILLEGAL = 0,
  SOUTH = 1,
  NORTH = 2,
  DIRECTIONMAXVALUE = 3,
}

enum TIETypeType {
  ILLEGAL = 0,
  TIETYPEMINVALUE = 1,
  NODETIETYPE = 2,
  PREFIXTIETYPE = 3,
  TRANSITIVEPREFIXTIETYPE = 4,
  PGPREFIXTIETYPE = 5,
  KEYVALUETIETYPE = 6,
  TIETYPEMAXVALUE = 7,
}

struct PacketHeader {
  1: required i16 major_version,
  2: required i16 minor_version,
  3: required i64 sender,
  4: optional i16 level,
}

struct Neighbor {
  1: required i64 originator,
  2: required i32 remote_id,
}

struct NodeCapabilities {
  1: optional bool flood_reduction,
  2: optional LeafIndications leaf_indications,
}

struct LIEPacket {
  1: optional string name,
  2: required i32 local_id,
  3: required i16 flood_port,
  4: optional i32 link_mtu_size,
  5: optional Neighbor neighbor,
  6: optional i32 pod,
  7: optional i64 nonce,
  8: optional NodeCapabilities capabilities,
  9: required i16 holdtime,
  10: optional bool not_a_ztp_offer,
}

struct TIEID {
  1: required TieDirectionType direction,
  2: required i64 originator,
  3: required TIETypeType tietype,
  4: required i32 tie_nr,
}

struct TIEHeader {
  2: required TIEID tieid,
  3: required i32 seq_nr,
  4: required i32 lifetime,
}

struct TIDEPacket {
  1: required TIEID start_range,
  2: required TIEID end_range,
  3: required list<TIEHeader> headers,
}

struct TIREPacket {
  1: required set<TIEHeader> headers,
}

struct IPv4PrefixType {
  1: required i32 address,
  2: required i8 prefixlen,
}

struct IPv6PrefixType {
  1: required binary address,
  2: required i8 prefixlen,
}

union IPPrefixType {
  1: IPv4PrefixType ipv4prefix,
  2: IPv6PrefixType ipv6prefix,
}

struct LinkIDPair {
  1: required i32 local_id,
  2: required i32 remote_id,
}

struct NodeNeighborsTIEElement {
  2: required i16 level,
  3: optional i32 cost,
  4: optional set<LinkIDPair> link_ids,
  5: optional i32 bandwidth,
}

struct NodeFlags {
  1: optional bool overload,
}

struct NodeTIEElement {
  1: required i16 level,
  2: required map<i64, NodeNeighborsTIEElement> neighbors,
  3: optional NodeCapabilities capabilities,
  4: optional NodeFlags flags,
  5: optional string name,
  6: optional set<i64> visible_in_same_level,
  7: optional set<i64> same_level_unknown_north_partitions,
}

struct PrefixAttributes {
  2: required i32 metric,
}

struct PrefixTIEElement {
  1: required map<IPPrefixType, PrefixAttributes> prefixes,
}

struct KeyValueTIEElement {
  1: required map<string, string> keyvalues,
}

union TIEElement {
  1: NodeTIEElement node,
  2: PrefixTIEElement prefixes,
  3: PrefixTIEElement transitive_prefixes,
  4: KeyValueTIEElement keyvalues,
}

struct TIEPacket {
  1: required TIEHeader header,
  2: required TIEElement element,
}

union PacketContent {
  1: LIEPacket lie,
  2: TIDEPacket tide,
  3: TIREPacket tire,
  4: TIEPacket tie,
}

struct ProtocolPacket {
  1: required PacketHeader header,
  2: required PacketContent content,
}
