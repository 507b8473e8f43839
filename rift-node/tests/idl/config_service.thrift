// The configuration service as its clients see it; the tests generate a
// libthrift client from it to check the server independently.
namespace cpp config_idl

enum ServiceErrorCode {
  INTERNALERROR = -100,
  INVALIDLINKID = -17,
  INVALIDMTUSIZE = -16,
  INVALIDDISTANCE = -15,
  INVALIDMULTICASTADDRESS = -14,
  INVALIDPORT = -13,
  UNKNOWNINTERFACE = -12,
  REQUESTTIMEDOUT = -11,
  UNSPECIFIEDLEVELNOTSUPPORTEDYET = -10,
  PORTALREADYUSED = -9,
  LINKNOTFOUND = -8,
  LINKNOTCREATED = -7,
  LINKALREADYCREATED = -6,
  NONODECREATED = -5,
  NODEALREADYCREATED = -4,
  NODESHUTTINGDOWN = -2,
  WRONGSERVERINSTANCEID = -1,
}

enum LeafIndications {
  LEAF_ONLY = 0,
  LEAF_ONLY_AND_LEAF_2_LEAF_PROCEDURES = 1,
}

struct NodeFlags {
  1: optional bool overload,
}

struct NodeCapabilities {
  1: optional bool flood_reduction,
  2: optional LeafIndications leaf_indications,
}

struct NodeCreationParameters {
  1: optional string name,
  2: required i64 systemid,
  3: optional i16 level,
  4: optional NodeFlags flags,
  5: optional NodeCapabilities capabilities,
  6: optional i32 reserved,
}

struct LinkCreationParameters {
  1: required string interface_name,
  2: optional i32 local_link_id,
  12: optional i64 lie_multicast_group,
  13: optional i16 lie_rx_port,
  14: optional i16 lie_tx_port,
  15: optional i16 tie_rx_port,
  16: optional i64 nonce,
  17: optional i32 distance,
  18: optional i32 mtu_size,
  19: optional i32 bandwidth,
}

union NodeCreationResult {
  1: ServiceErrorCode error,
  2: i64 systemid,
}

union LinkCreationResult {
  1: ServiceErrorCode error,
  2: i32 linkid,
}

union LinkStartResult {
  1: ServiceErrorCode error,
  2: i32 linkid,
}

union LinkPropertyChangeResult {
  1: ServiceErrorCode error,
  2: bool restarted,
}

service ConfigService {
  i64 get_server_instance(),
  i64 get_schema_version(),
  NodeCreationResult create_node(1: required i64 serverid, 2: required NodeCreationParameters parameters),
  NodeCreationResult modify_node_flags(1: required i64 serverid, 2: required NodeFlags flags),
  NodeCreationResult destroy_node(1: required i64 serverid),
  LinkCreationResult create_link(1: required i64 serverid, 2: required LinkCreationParameters parameters),
  LinkStartResult start_link(1: required i64 serverid, 2: required i32 linkid),
  LinkPropertyChangeResult change_link_properties(1: required i64 serverid, 2: required i32 linkid,
                                                  3: required LinkCreationParameters parameters),
  LinkStartResult stop_link(1: required i64 serverid, 2: required i32 linkid),
  LinkStartResult destroy_link(1: required i64 serverid, 2: required i32 linkid),
  // Not a method of the service: the server must close the connection.
  i64 not_a_method(),
}
