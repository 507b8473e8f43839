/*
 * Gives each DeltaType its enumerator name as text, and "?" for any value outside the three
 * enumerators.
 */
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

}  // namespace rift_foundation::delta
