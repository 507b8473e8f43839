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
  return "?";
}

}  // namespace rift_foundation::models::services
