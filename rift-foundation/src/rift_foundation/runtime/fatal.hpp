// The end of the process on a broken invariant or an unusable setting: the
// log written so far is flushed, the message goes to standard error, and the
// process aborts.
#pragma once

#include <string_view>

namespace rift_foundation::runtime {

[[noreturn]] void fatal(std::string_view message);

}  // namespace rift_foundation::runtime

// Fatal with "assertion failed: " and the condition's text.
#define RIFT_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::rift_foundation::runtime::fatal("assertion failed: " #cond))
