/*
 * Gives each service error code its name and writes the four configuration result unions into a
 * Thrift output stream. The union writers share write_union: the error alternative goes out as i32
 * field 1, the value alternative goes out as field 2 through a per-type lambda, and a field stop
 * then closes the union. The caller has already written the union's enclosing field header. The
 * two handshake argument readers consume their incoming struct whole.
 */
#include "rift_foundation/models/services.hpp"

namespace rift_foundation::models::services {

std::string_view to_string(ServiceErrorCode code) {
  switch (code) {
    case ServiceErrorCode::INTERNALERROR: return "INTERNALERROR";
    case ServiceErrorCode::INVALIDLINKID: return "INVALIDLINKID";
    case ServiceErrorCode::INVALIDMTUSIZE: return "INVALIDMTUSIZE";
    case ServiceErrorCode::INVALIDDISTANCE: return "INVALIDDISTANCE";
    case ServiceErrorCode::INVALIDMULTICASTADDRESS: return "INVALIDMULTICASTADDRESS";
    case ServiceErrorCode::INVALIDPORT: return "INVALIDPORT";
    case ServiceErrorCode::UNKNOWNINTERFACE: return "UNKNOWNINTERFACE";
    case ServiceErrorCode::REQUESTTIMEDOUT: return "REQUESTTIMEDOUT";
    case ServiceErrorCode::UNSPECIFIEDLEVELNOTSUPPORTEDYET: return "UNSPECIFIEDLEVELNOTSUPPORTEDYET";
    case ServiceErrorCode::PORTALREADYUSED: return "PORTALREADYUSED";
    case ServiceErrorCode::LINKNOTFOUND: return "LINKNOTFOUND";
    case ServiceErrorCode::LINKNOTCREATED: return "LINKNOTCREATED";
    case ServiceErrorCode::LINKALREADYCREATED: return "LINKALREADYCREATED";
    case ServiceErrorCode::NONODECREATED: return "NONODECREATED";
    case ServiceErrorCode::NODEALREADYCREATED: return "NODEALREADYCREATED";
    case ServiceErrorCode::NODESHUTTINGDOWN: return "NODESHUTTINGDOWN";
    case ServiceErrorCode::WRONGSERVERINSTANCEID: return "WRONGSERVERINSTANCEID";
  }
  // Reached for any byte that matches no enumerator, such as a value-initialized code of 0.
  return "?";
}

// The record has no fields, so whatever struct arrives is skipped unread, and the return is the
// skip's own success.
bool read_from_in_protocol(thrift::InputProtocol& in, GetServerInstanceArgs&) {
  return in.skip(thrift::TType::Struct);
}

bool read_from_in_protocol(thrift::InputProtocol& in, GetSchemaVersionArgs&) {
  return in.skip(thrift::TType::Struct);
}

namespace {

// Leaves the field stop to write_union. The int8_t code is sign-extended, so NODESHUTTINGDOWN (-2)
// is sent as i32 -2.
void write_error(thrift::OutputProtocol& out, const ServiceError& e) {
  out.write_field_begin(thrift::TType::I32, 1);
  out.write_i32(static_cast<int32_t>(e.code));
}

// Index 1 is the value alternative because every result union here puts ServiceError first. For
// example, LinkCreationResult{Linkid{7}} writes i32 field 2 holding 7, then the stop.
template <class U, class WriteValue>
void write_union(thrift::OutputProtocol& out, const U& u, WriteValue&& write_value) {
  if (const auto* e = std::get_if<ServiceError>(&u.value)) write_error(out, *e);
  else write_value(std::get<1>(u.value));
  out.write_field_stop();
}

}  // namespace

void write_to_out_protocol(thrift::OutputProtocol& out, const NodeCreationResult& r) {
  write_union(out, r, [&](const NodeCreationResult::Systemid& v) {
    out.write_field_begin(thrift::TType::I64, 2);
    out.write_i64(v.systemid);
  });
}

void write_to_out_protocol(thrift::OutputProtocol& out, const LinkCreationResult& r) {
  write_union(out, r, [&](const LinkCreationResult::Linkid& v) {
    out.write_field_begin(thrift::TType::I32, 2);
    out.write_i32(v.linkid);
  });
}

void write_to_out_protocol(thrift::OutputProtocol& out, const LinkStartResult& r) {
  write_union(out, r, [&](const LinkStartResult::Linkid& v) {
    out.write_field_begin(thrift::TType::I32, 2);
    out.write_i32(v.linkid);
  });
}

void write_to_out_protocol(thrift::OutputProtocol& out, const LinkPropertyChangeResult& r) {
  write_union(out, r, [&](const LinkPropertyChangeResult::Restarted& v) {
    out.write_field_begin(thrift::TType::Bool, 2);
    out.write_bool(v.restarted);
  });
}

}  // namespace rift_foundation::models::services
