// The end-of-run TIE dump: every node's TIE keys per direction, as the
// runner prints them on standard output.
#pragma once

#include <string>

#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/ties.hpp"

namespace rift::topology {

// Blocks sorted by node system ID, then South before North, the received
// order kept among equal keys; each block is the heading line, then the
// node's system ID, the direction and its TIE keys (aged at `now`), one per
// line.
std::string format_dump(rift_foundation::ipc::FromTopologyIPCMessage::LSDBSnap snap,
                        rift_foundation::ties::Instant now = rift_foundation::ties::MonotonicClock::now());

}  // namespace rift::topology
