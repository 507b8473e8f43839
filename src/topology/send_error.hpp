// The text a failed channel send is reported with.
#pragma once

#include <string>
#include <variant>

#include "rift_foundation/runtime/channel.hpp"

namespace rift::topology {

template <class M>
std::string send_error_text(const rift_foundation::runtime::SendError<M>& e) {
  if (const auto* io = std::get_if<rift_foundation::IoError>(&e.failure)) return io->to_string();
  return "Disconnected";
}

}  // namespace rift::topology
