// Topology mode's entry from the program: runs one shard of a topology file
// until the run time has passed (or the console quits), optionally printing
// every node's TIE database at the end, and reports how the run ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "console/cli.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "topology/topology.hpp"

namespace rift::topology {

// What the runner itself is told besides the topology's own options.
struct RunnerOptions {
  uint64_t runtime_secs = 5;
  // -D given exactly once: print every node's TIE database before quitting.
  bool dump_on_quit = false;
  // How long the runner waits for the dump before giving up.
  std::chrono::milliseconds dump_wait = std::chrono::seconds(30);
};

// When a run of `runtime_secs` started at `now` ends. Run times beyond a
// century are a century: the clock cannot count further.
std::chrono::steady_clock::time_point run_end(std::chrono::steady_clock::time_point now, uint64_t runtime_secs);

// Runs the topology on a thread of its own and returns once it and every node
// thread have ended. None after a normal end; else the failure texts of the
// topology, of the nodes and of a dump that never came, one per line. The
// runner stops waiting as soon as the topology ends by itself. Dumps and
// the console's listings go to `out`.
// `spawn` starts each node's thread and `console` runs the console (with
// use_cli); tests pass stand-ins.
std::optional<std::string> run_topology(const Logger& logger, const std::filesystem::path& yaml_file,
                                        const TopologyOptions& options, const RunnerOptions& runner,
                                        std::ostream& out = std::cout, const SpawnNode& spawn = spawn_node_thread,
                                        const RunConsole& console = rift::console::run_cli);

}  // namespace rift::topology
