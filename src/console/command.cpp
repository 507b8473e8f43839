/*
 * Gives each StatsSubsystem a printable name.
 */
#include "console/command.hpp"

#include <array>

namespace rift::console {

std::string_view to_string(StatsSubsystem s) {
  static constexpr std::array<std::string_view, 8> NAMES = {"Lie", "Flood", "FloodReduction", "RIB",
                                                            "SPF", "LSDB",  "ZTP",            "All"};
  // Indexed by the enumerator's value, so NAMES must follow the enum's declaration order.
  return NAMES[static_cast<std::size_t>(s)];
}

}  // namespace rift::console
