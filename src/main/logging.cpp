/*
 * Turns the logging options into a Drain carrying a level, layout, colour choice and filter, then
 * wraps it in a root logger tagged with the version. The filter is built from KeyFilters over a
 * record's key-value pairs. Every positive filter must match, and the single negative filter must
 * not.
 */
#include "main/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "main/build_info.hpp"
#include "rift_foundation/ipc/trace.hpp"

namespace rift::main {

using rift_foundation::runtime::Drain;
using rift_foundation::runtime::Filter;
using rift_foundation::runtime::KeyValues;
using rift_foundation::runtime::Layout;
using rift_foundation::runtime::Level;
using rift_foundation::runtime::Logger;

namespace {

// Matches when any pair has this key and a value in the set; an empty set never matches.
struct KeyFilter {
  std::string key;
  std::set<std::string> values;

  bool matches(const KeyValues& pairs) const {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const auto& kv) { return kv.key == key && values.contains(kv.value); });
  }
};

}  // namespace

Level verbosity_level(unsigned count) {
  switch (count) {
    // Counts above three still give Debug, so -v never reaches Trace.
    case 0: return Level::Error;
    case 1: return Level::Warning;
    case 2: return Level::Info;
    default: return Level::Debug;
  }
}

std::string_view level_line_name(Level level) {
  switch (level) {
    case Level::Critical: return "Critical";
    case Level::Error: return "Error";
    case Level::Warning: return "Warning";
    case Level::Info: return "Info";
    case Level::Debug: return "Debug";
    case Level::Trace: return "Trace";
  }
  return "Unknown";
}

Filter trace_filter(const TraceSets& sets) {
  std::vector<KeyFilter> positive;
  if (!sets.peers.empty()) positive.push_back({"peer", sets.peers});
  if (!sets.nodes.empty()) positive.push_back({"nodeid", sets.nodes});
  if (!sets.components.empty()) positive.push_back({"subsystem", sets.components});
  std::optional<KeyFilter> negative;
  // Each detail name not given with -E joins the negative filter. With no -E at all, every
  // extensive detail is hidden.
  for (const auto name : rift_foundation::ipc::variants<rift_foundation::ipc::TraceDetail>()) {
    if (sets.details.contains(std::string(name))) continue;
    if (!negative) negative = KeyFilter{"extensive", {}};
    negative->values.emplace(name);
  }
  // With no peer, node or component sets and every detail named in -E, an empty Filter is
  // returned.
  if (positive.empty() && !negative) return {};
  return [positive = std::move(positive), negative = std::move(negative)](Level level, const KeyValues& pairs) {
    // Info and every more severe level pass before any filtering.
    if (level <= Level::Info) return true;
    const bool wanted = std::all_of(positive.begin(), positive.end(), [&](const auto& f) { return f.matches(pairs); });
    return wanted && !(negative && negative->matches(pairs));
  };
}

Logger setup_logging(LoggingOptions options) {
  // Read before the sink is moved into the drain. It decides both colouring and whether the drain
  // becomes the process's default.
  const bool on_stderr = !options.sink;
  auto drain = std::make_shared<Drain>(Drain::Options{
      .level = verbosity_level(options.verbosity),
      .layout = options.compact ? Layout::Compact : Layout::Full,
      .sink = std::move(options.sink),
      .clock = {},
      .colour = on_stderr && ::isatty(STDERR_FILENO) == 1,
  });
  drain->set_filter(trace_filter(options.trace));
  // Only a standard-error drain becomes the process's drain; a given sink stays with the returned
  // logger.
  if (on_stderr) rift_foundation::runtime::set_default_drain(drain);
  return Logger(std::move(drain)).child("version", version_tag());
}

}  // namespace rift::main
