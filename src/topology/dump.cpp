/*
 * Formats an LSDB snapshot as text. Entries are stably sorted by system ID, then direction. Each
 * becomes a parenthesised block holding the ID, the direction and a bracketed list of TIE keys
 * aged at now.
 */
#include "topology/dump.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace rift::topology {

std::string format_dump(rift_foundation::ipc::FromTopologyIPCMessage::LSDBSnap snap,
                        rift_foundation::ties::Instant now) {
  auto& snaps = snap.snaps;
  std::stable_sort(snaps.begin(), snaps.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::string out;
  for (const auto& [systemid, direction, keys] : snaps) {
    out += "Topology (holding node,TIEs)\n(\n";
    out += fmt::format("    {},\n    {},\n", systemid, rift_foundation::ties::to_string(direction));
    if (keys.empty()) {
      out += "    []\n";
    } else {
      out += "    [\n";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // A comma follows every key except the last; an empty list prints as [] instead.
        out += fmt::format("        {}{}\n", keys[i].to_string(now), i + 1 < keys.size() ? "," : "");
      }
      out += "    ]\n";
    }
    out += ")\n";
  }
  return out;
}

}  // namespace rift::topology
