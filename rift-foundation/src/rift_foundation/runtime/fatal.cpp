/*
 * Flushes the default log drain, writes the message to standard error and aborts.
 */
#include "rift_foundation/runtime/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "rift_foundation/runtime/log.hpp"

namespace rift_foundation::runtime {

void fatal(std::string_view message) {
  flush_default_drain();
  // The precision bounds the output to the view, which needs no terminator.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace rift_foundation::runtime
