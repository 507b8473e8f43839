// The command line: the options the program takes, read into a record of
// what was given. Values that the program itself parses (-R, -s, -r, -p)
// stay texts here, so that their errors are the program's own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace rift::main {

// Exit statuses of the program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_RUN_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// The end of the program before or instead of a run: the status and what is
// written to standard output and standard error.
struct Exit {
  int status = EXIT_OK;
  std::string out;
  std::string err;
};

// The description a short option is registered and looked up under; an
// unknown letter is fatal.
std::string_view option_description(char letter);

// The debug-output filter sets of -P, -N, -C and -E, each gathered over every
// occurrence and comma-separated value.
struct TraceSets {
  std::set<std::string> peers = {};
  std::set<std::string> nodes = {};
  std::set<std::string> components = {};
  std::set<std::string> details = {};
};

struct TopologyArguments {
  std::string yaml_file;
  std::string shard = "0";
  unsigned dump_count = 0;
  bool use_cli = false;
};

struct StandaloneArguments {
  std::string ports;
  std::optional<std::string> runtime;
};

struct CommandLine {
  unsigned verbosity = 0;
  bool suppress_interface_routes = false;
  bool compact = false;
  TraceSets trace;
  std::optional<std::string> runtime;
  bool flat_flooding = false;
  bool suppress_flood_reduction = false;
  std::optional<std::string> redis_url;
  std::optional<TopologyArguments> topology;
  std::optional<StandaloneArguments> standalone;
};

// `args` without the program's own name. Help and version end with status
// 0 and their text on standard output; a refused command line with status 2,
// the parser's error and the usage on standard error.
std::variant<CommandLine, Exit> parse_command_line(std::span<const std::string> args);

}  // namespace rift::main
