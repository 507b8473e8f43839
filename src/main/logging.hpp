// The process's logging: the verbosity level, the debug-output filter of the
// trace options and the root logger every thread's logger derives from.
#pragma once

#include <memory>
#include <string_view>

#include "main/command_line.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift::main {

// No -v: Error, then one level more per -v up to Debug.
rift_foundation::runtime::Level verbosity_level(unsigned count);
// "Error", "Warning", "Info" or "Debug".
std::string_view level_line_name(rift_foundation::runtime::Level level);

// Lets Info and more severe records through; a Debug or Trace record only
// when its loggers carry a "peer", "nodeid" and "subsystem" value given with
// -P, -N and -C (for each set given) and no "extensive" detail left out of -E.
// Empty when nothing is to be filtered.
rift_foundation::runtime::Filter trace_filter(const TraceSets& sets);

struct LoggingOptions {
  unsigned verbosity = 0;
  bool compact = false;
  TraceSets trace;
  // None: standard error.
  rift_foundation::runtime::Drain::Sink sink;
};

// On standard error (no sink given) the output is coloured when standard
// error is a terminal, and the drain becomes the process's drain, so that the
// exit handler and a fatal stop write out what is queued. Otherwise the drain
// lives as long as the returned logger or a copy of it.
rift_foundation::runtime::Logger setup_logging(LoggingOptions options);

}  // namespace rift::main
