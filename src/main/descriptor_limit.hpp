// The process's limit on open descriptors: every node of a topology holds
// sockets, channel signals and timers, so a large fabric needs far more than
// the usual soft limit allows.
#pragma once

#include <sys/resource.h>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/result.hpp"

namespace rift::main {

// Raises the soft limit to the hard limit; returns the soft limit now in force.
rift_foundation::Result<rlim_t, rift_foundation::IoError> raise_descriptor_limit();

}  // namespace rift::main
