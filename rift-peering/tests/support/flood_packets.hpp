// TIEs, TIDEs and TIREs as a neighbour would send them, and the LSDB entries
// that flooding mirrors, built with the project's codec and TIE types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/ties.hpp"

namespace rift_test {

namespace flood_p {
namespace enc = rift_foundation::models::encoding;
namespace ties = rift_foundation::ties;
}  // namespace flood_p

// A wire TIE ID of a supported direction and type.
rift_foundation::models::encoding::TIEID wire_id(rift_foundation::ties::CompassDirection dir, uint64_t originator,
                                                 rift_foundation::models::encoding::TIETypeType type, uint32_t nr);
rift_foundation::models::encoding::TIEHeader wire_header(const rift_foundation::models::encoding::TIEID& id,
                                                         uint32_t seq, uint32_t lifetime = 600);
// The element that fits the type: a node element at `level`, else one prefix.
rift_foundation::models::encoding::TIEElement element_for(rift_foundation::models::encoding::TIETypeType type,
                                                          int16_t level = 1);

rift_foundation::models::encoding::ProtocolPacket flood_envelope(int64_t sender, std::optional<int16_t> level,
                                                                 rift_foundation::models::encoding::PacketContent c);
rift_foundation::models::encoding::TIEPacket tie_packet(const rift_foundation::models::encoding::TIEHeader& header,
                                                        int16_t level = 1);
rift_foundation::models::encoding::TIDEPacket tide_packet(
    const rift_foundation::models::encoding::TIEID& start, const rift_foundation::models::encoding::TIEID& end,
    std::vector<rift_foundation::models::encoding::TIEHeader> headers);
rift_foundation::models::encoding::TIREPacket tire_packet(
    std::vector<rift_foundation::models::encoding::TIEHeader> headers);

// LSDB entries that a test keeps alive while flooding holds weak references.
class TIEStore {
 public:
  rift_foundation::ties::TIEWeakAsyncRef add(const rift_foundation::ties::TIEKeyWithLifetime& key,
                                             std::optional<rift_foundation::models::encoding::TIEElement> element =
                                                 std::nullopt,
                                             int16_t level = 1);
  void drop_all() { entries_.clear(); }

 private:
  std::vector<rift_foundation::ties::SharedTIEEntry> entries_;
};

}  // namespace rift_test
