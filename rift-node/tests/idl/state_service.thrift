// The operational-state service as its clients see it, with the statistics
// records it hands out; the tests generate a libthrift client from it to
// check the server independently.
namespace cpp state_idl

// Only the numbers travel: the ILLEGAL value of each enumeration after the
// first carries its enumeration's name so that every value name is unique.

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
  TIETypeType_ILLEGAL = 0,
  TIETYPEMINVALUE = 1,
  NODETIETYPE = 2,
  PREFIXTIETYPE = 3,
  TRANSITIVEPREFIXTIETYPE = 4,
  PGPREFIXTIETYPE = 5,
  KEYVALUETIETYPE = 6,
  TIETYPEMAXVALUE = 7,
}

enum AddressFamilyType {
  AddressFamilyType_ILLEGAL = 0,
  ADDRESSFAMILYMINVALUE = 1,
  IPV4 = 2,
  IPV6 = 3,
  ADDRESSFAMILYMAXVALUE = 4,
}

enum RouteType {
  RouteType_ILLEGAL = 0,
  ROUTETYPEMINVALUE = 1,
  DISCARD = 2,
  LOCALPREFIX = 3,
  SOUTHPGPPREFIX = 4,
  NORTHPGPPREFIX = 5,
  NORTHPREFIX = 6,
  SOUTHPREFIX = 7,
  TRANSITIVESOUTHPREFIX = 8,
  ROUTETYPEMAXVALUE = 9,
}

struct NodeFlags {
  1: optional bool overload,
}

struct NodeCapabilities {
  1: optional bool flood_reduction,
  2: optional LeafIndications leaf_indications,
}

union IPAddressType {
  1: i32 ipv4address,
  2: binary ipv6address,
}

struct Neighbor {
  1: required i64 originator,
  2: required i32 remote_id,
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

// ---- statistics records ----

struct MilliSecsTimeStamp {
  1: required i64 secs,
  2: required i16 msecs,
}

struct AFRoutingTableStatistics {
  1: required i64 currentprefixes,
  2: required i64 prefixdeletes,
  3: required i64 prefixaddchange,
}

struct RoutingTableStatistics {
  1: required i64 currentnexthops,
  2: required i64 nexthopdeletes,
  3: required i64 nexthopaddchange,
  4: required map<AddressFamilyType, AFRoutingTableStatistics> per_af_statistics,
  5: required i64 transactions,
  11: optional MilliSecsTimeStamp last_transaction,
  12: optional i64 last_transaction_total_diffs,
  13: optional RouteType last_transaction_type,
}

struct FloodingStatistics {
  1: required i64 ties_received,
  2: required i64 ties_sent,
  3: required i64 ties_requested_from_neighbor,
  4: required i64 ties_neighbor_requested,
  5: required i64 ties_same_or_older_received,
  6: required i64 ties_retransmitted,
  7: required i64 ties_flood_reduced,
  8: required i64 ties_own_received,
  9: required i64 tides_sent,
  10: required i64 tides_received,
  11: required i64 tires_sent,
  12: required i64 tires_received,
  13: optional TIEID last_tie_received,
  14: optional MilliSecsTimeStamp last_tie_reception,
  15: optional TIEID last_newer_tie_received,
  16: optional MilliSecsTimeStamp last_newer_tie_reception,
  17: optional TIEID last_tie_sent,
  18: optional MilliSecsTimeStamp last_tie_transmission,
  19: optional i64 retransmissions_pending,
}

struct LIEStatistics {
  1: required i64 three_way_ups,
  2: required i64 three_way_downs,
  3: required MilliSecsTimeStamp last_up_down_timestamp,
  4: required i64 lies_transmitted,
  5: required i64 lies_received,
  6: required i64 corrupt_lies_received,
  7: optional i16 own_current_level,
  8: optional i16 neighbor_current_level,
  9: required i64 own_level_changes,
  10: required i64 neighbor_level_changes,
}

struct PeerStatistics {
  1: required MilliSecsTimeStamp started,
  4: optional FloodingStatistics flooding,
  5: required LIEStatistics lies,
}

struct DatabaseStatistics {
  1: required map<TIETypeType, i64> nr_of_ties,
}

struct DatabaseStatisticsMap {
  1: required i64 peers_up_in_three_way,
  2: required i64 peers_up,
  3: required i64 version_collisions,
  4: required map<TieDirectionType, DatabaseStatistics> content,
  6: optional MilliSecsTimeStamp last_peer_up_down_timestamp,
  7: optional TIEID last_newer_tie_received,
  8: optional MilliSecsTimeStamp last_newer_tie_reception,
  9: optional MilliSecsTimeStamp last_southbound_routes,
}

struct SPFStatistics {
  1: required i64 spf_runs,
  2: required i64 result_nodes_total,
  3: required i64 result_prefixes_total,
  4: required i64 result_delta_size_total,
  5: required i64 holddown_waits,
  6: optional MilliSecsTimeStamp last_spf_timestamp,
  7: optional TIEID last_spf_trigger_tie,
  8: optional MilliSecsTimeStamp last_spf_trigger_timestamp,
}

struct SPFStatisticsMap {
  1: required map<TieDirectionType, SPFStatistics> content,
}

struct SPOStatistics {
  1: required i64 runs,
  2: required i64 deaggregated_prefixes_total,
  3: required i64 current_deaggregated_prefixes,
  4: optional MilliSecsTimeStamp last_computation_timestamp,
  5: optional TIEID last_trigger_tie,
  6: optional MilliSecsTimeStamp last_trigger_timestamp,
  7: required i64 holddown_waits,
}

struct ZTPStatistics {
  1: optional i16 current_level,
  2: optional i16 last_level,
  3: optional MilliSecsTimeStamp last_level_change_timestamp,
  4: required i64 level_changes,
  5: required set<i64> hal_offers,
  6: optional MilliSecsTimeStamp last_hal_timestamp,
}

struct NodeStatistics {
  1: required MilliSecsTimeStamp started,
  2: optional i64 service_requests,
  3: optional i64 service_requests_failed,
}

// ---- the service's own records ----

struct NodeStatus {
  1: optional i64 systemid,
  2: optional i16 level,
  3: required NodeFlags flags,
}

struct LinkStatus {
  1: required string name,
  2: required bool up,
  11: required IPAddressType lie_tx_address,
  13: required i16 lie_tx_port,
  14: required i16 flood_port,
  15: required i32 pod,
  16: required i64 nonce,
  17: required NodeCapabilities capabilities,
  20: optional Neighbor neighbor,
  21: optional i16 neighbor_level,
  22: optional i16 neighbor_flood_port,
  23: optional i32 neighbor_pod,
  24: optional i64 neighbor_nonce,
  25: optional NodeCapabilities neighbor_capabilities,
}

struct LinkIDSelection {
  2: optional set<i32> links,
}

struct TIEHeadersParameters {
  2: optional set<i64> originators,
  3: optional set<TIETypeType> tietypes,
  4: optional i16 max_headers,
  5: optional TIEID start_after,
}

union NodeStatusResult { 1: i32 error, 2: NodeStatus result, }
union NodeStatisticsResult { 1: i32 error, 2: NodeStatistics result, }
union SPFStatisticsResult { 1: i32 error, 2: SPFStatisticsMap result, }
union SPOStatisticsResult { 1: i32 error, 2: SPOStatistics result, }
union ZTPStatisticsResult { 1: i32 error, 2: ZTPStatistics result, }
union DatabaseStatisticsResult { 1: i32 error, 2: DatabaseStatisticsMap result, }
union RoutingTableStatisticsResult { 1: i32 error, 2: RoutingTableStatistics result, }
union LinkIDsResult { 1: i32 error, 2: map<string, i32> result, }
union LinksStatisticsResult { 1: i32 error, 2: map<i32, PeerStatistics> result, }
union LinksStatusResult { 1: i32 error, 2: map<i32, LinkStatus> result, }
union TIEHeadersResult { 1: i32 error, 2: list<TIEHeader> result, }

service StateService {
  i64 get_server_instance(),
  i64 get_schema_version(),
  NodeStatusResult get_node_status(1: required i64 serverid),
  NodeStatisticsResult get_node_statistics(1: required i64 serverid),
  SPFStatisticsResult get_spf_statistics(1: required i64 serverid),
  SPOStatisticsResult get_spo_statistics(1: required i64 serverid),
  ZTPStatisticsResult get_ztp_statistics(1: required i64 serverid),
  LinkIDsResult get_link_ids(1: required i64 serverid, 2: required string name_prefix),
  LinksStatisticsResult get_link_statistics(1: required i64 serverid, 2: required LinkIDSelection linkids),
  LinksStatusResult get_links_status(1: required i64 serverid, 2: required LinkIDSelection linkids),
  DatabaseStatisticsResult get_lsdb_statistics(1: required i64 serverid),
  RoutingTableStatisticsResult get_routing_table_statistics(1: required i64 serverid),
  TIEHeadersResult get_tie_headers(1: required i64 serverid, 2: required TIEHeadersParameters parameters),
}

// Calls the server must refuse by closing the connection without a reply.
service BrokenStateService {
  NodeStatusResult get_node_statu(1: required i64 serverid),
  NodeStatusResult get_node_status(),
}
