#include "rift_foundation/delta.hpp"

namespace rift_foundation::delta {

std::string_view to_string(DeltaType t) {
  switch (t) {
    case DeltaType::ValueChanged: return "ValueChanged";
    case DeltaType::ElementAdded: return "ElementAdded";
    case DeltaType::ElementDeleted: return "ElementDeleted";
  }
  return "?";
}

std::size_t KeyHash<models::encoding::IPPrefixType>::operator()(
    const models::encoding::IPPrefixType& p) const noexcept {
  if (const auto* v4 = p.ipv4prefix()) {
    return std::hash<uint64_t>{}((uint64_t{static_cast<uint32_t>(v4->address)} << 8) |
                                 static_cast<uint8_t>(v4->prefixlen));
  }
  const auto* v6 = p.ipv6prefix();
  std::size_t h = std::hash<int>{}(v6->prefixlen) ^ 0x9e3779b97f4a7c15ULL;
  for (uint8_t b : v6->address) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

}  // namespace rift_foundation::delta
