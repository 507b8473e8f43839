// The start of a run after the command line is read: the start-up log lines
// and the settings of each mode, up to the point where the mode's work begins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/command_line.hpp"
#include "main/pid_file.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift::main {

// What the global options settle for every mode.
struct GlobalSettings {
  std::vector<std::string> features;
  uint64_t runtime_secs = 5;
  std::optional<rift_foundation::models::redispublisher::RedisUrl> redis_url;
};

// Logs the CRIT line of -C without debug output, the banner, the level and
// features line and the trace filters; refuses (status 2) a -R that is not a
// number, a -r that is not a Redis URL and a command line without a mode.
rift_foundation::Result<GlobalSettings, Exit> start_up(const rift_foundation::runtime::Logger& log,
                                                       const CommandLine& line);

// What the topology runner is started with.
struct RunSettings {
  rift_foundation::runtime::Logger log;
  std::string yaml_file;
  uint64_t shard = 0;
  bool use_cli = false;
  bool flat_flooding = false;
  bool no_flood_reduction = false;
  std::optional<rift_foundation::models::redispublisher::RedisUrl> redis_url;
  bool end_of_run_dump = false;
  bool install_interface_routes = true;
  uint64_t runtime_secs = 5;
  bool dump_on_quit = false;
};

struct TopologyStart {
  RunSettings settings;
  PidFileLock lock;
};

// For a command line with `topology`. Reads the shard (status 2 when it is not a number), takes the lock of the
// file and shard in `lock_directory` and checks that the file exists (status 1 when not).
rift_foundation::Result<TopologyStart, Exit> prepare_topology(const rift_foundation::runtime::Logger& log,
                                                              const CommandLine& line,
                                                              const GlobalSettings& global,
                                                              const std::filesystem::path& lock_directory);

struct StandaloneStart {
  uint16_t state_port = 0;
  uint16_t config_port = 0;
  // None: the node stops as soon as it has started.
  std::optional<uint64_t> runtime_secs;
  PidFileLock lock;
};

// For a command line with `standalone`. Reads the two ports (status 2 when they are not two port numbers) and
// takes the lock of the two ports in `lock_directory`.
rift_foundation::Result<StandaloneStart, Exit> prepare_standalone(const rift_foundation::runtime::Logger& log,
                                                                  const CommandLine& line,
                                                                  const std::filesystem::path& lock_directory);

}  // namespace rift::main
