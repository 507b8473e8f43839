#include "main/start_up.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "main/build_info.hpp"
#include "main/logging.hpp"
#include "rift_foundation/ipc/debug.hpp"

namespace rift::main {

using rift_foundation::err;
using rift_foundation::models::redispublisher::RedisUrl;
using rift_foundation::runtime::Level;
using rift_foundation::runtime::Logger;

namespace {

enum class NumberError { Empty, InvalidDigit, TooLarge };

// An unsigned decimal number up to `max`; a leading "+" is allowed.
rift_foundation::Result<uint64_t, NumberError> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return err(NumberError::Empty);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || ec == std::errc::invalid_argument) return err(NumberError::InvalidDigit);
  if (ec == std::errc::result_out_of_range || value > max) return err(NumberError::TooLarge);
  return value;
}

std::string_view describe(NumberError e) {
  switch (e) {
    case NumberError::Empty: return "cannot parse integer from empty string";
    case NumberError::InvalidDigit: return "invalid digit found in string";
    case NumberError::TooLarge: return "number too large to fit in target type";
  }
  return "invalid number";
}

Exit refuse_value(std::string_view what, std::string_view value) {
  return Exit{EXIT_USAGE, {}, fmt::format("cannot parse {}: The argument '{}' isn't a valid value\n", what, value)};
}

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr uint64_t DEFAULT_RUNTIME_SECS = 5;

}  // namespace

rift_foundation::Result<GlobalSettings, Exit> start_up(const Logger& log, const CommandLine& line) {
  const Level level = verbosity_level(line.verbosity);
  if (!line.trace.components.empty() && level < Level::Debug) {
    log.crit("-C flag needs -vvv to provide debugging output, debugging disabled");
  }

  GlobalSettings global;
  if (line.runtime) {
    const auto secs = parse_unsigned(*line.runtime, U64_MAX);
    if (!secs) return err(refuse_value("runtime duration", *line.runtime));
    global.runtime_secs = *secs;
  } else {
    global.runtime_secs = DEFAULT_RUNTIME_SECS;
  }
  if (line.redis_url) {
    // The error never quotes the value: it may hold a password.
    auto url = RedisUrl::parse(*line.redis_url);
    if (!url) return err(Exit{EXIT_USAGE, {}, fmt::format("cannot parse redis url: {}\n", url.error().display())});
    global.redis_url = std::move(url).value();
  }

  global.features = build_features();
  if (line.topology && line.topology->use_cli) global.features.emplace_back("CLI");
  if (line.flat_flooding) global.features.emplace_back("flat flooding");
  if (!line.flat_flooding && !line.suppress_flood_reduction) global.features.emplace_back("flood reduction");
  if (line.topology) global.features.push_back("shard #" + line.topology->shard);
  global.features.push_back(fmt::format("{} secs runtime", global.runtime_secs));

  log.info("{}", banner());
  log.info("logging level={} features={}", level_line_name(level), debug_list(global.features));
  const auto& t = line.trace;
  if (!t.peers.empty() || !t.nodes.empty() || !t.components.empty()) {
    log.info("filtering trace: {}", rift_foundation::ipc::to_debug_string(
                                        std::vector<std::set<std::string>>{t.peers, t.nodes, t.components}));
  }
  if (!line.topology && !line.standalone) {
    log.crit("neither standalone mode nor topology file specified");
    return err(Exit{EXIT_USAGE, {}, {}});
  }
  return global;
}

rift_foundation::Result<TopologyStart, Exit> prepare_topology(const Logger& log, const CommandLine& line,
                                                              const GlobalSettings& global,
                                                              const std::filesystem::path& lock_directory) {
  const TopologyArguments& args = *line.topology;
  const auto shard = parse_unsigned(args.shard, U64_MAX);
  if (!shard) return err(refuse_value("topology shard identifier", args.shard));

  auto lock = lock_pid_file(log, lock_directory, args.yaml_file, true, *shard);
  if (!lock) return err(std::move(lock).error());
  log.info("topology {} starting with shard {} ...", args.yaml_file, *shard);
  std::error_code ec;
  if (!std::filesystem::exists(args.yaml_file, ec)) {
    log.crit("config file {} not found", args.yaml_file);
    return err(Exit{EXIT_RUN_FAILED, {}, {}});
  }
  if (args.dump_count >= 2) log.info("End-of-Run State Dump RIFT {} ", VERSION);

  RunSettings settings{
      .log = log,
      .yaml_file = args.yaml_file,
      .shard = *shard,
      .use_cli = args.use_cli,
      .flat_flooding = line.flat_flooding,
      .no_flood_reduction = line.flat_flooding || line.suppress_flood_reduction,
      .redis_url = global.redis_url,
      .end_of_run_dump = args.dump_count >= 2,
      .install_interface_routes = !line.suppress_interface_routes,
      .runtime_secs = global.runtime_secs,
      .dump_on_quit = args.dump_count == 1,
  };
  return TopologyStart{std::move(settings), std::move(lock).value()};
}

rift_foundation::Result<StandaloneStart, Exit> prepare_standalone(const Logger& log, const CommandLine& line,
                                                                  const std::filesystem::path& lock_directory) {
  const StandaloneArguments& args = *line.standalone;
  std::vector<uint16_t> ports;
  std::string_view rest = args.ports;
  for (;;) {
    const auto comma = rest.find(',');
    const auto port = parse_unsigned(rest.substr(0, comma), std::numeric_limits<uint16_t>::max());
    if (!port) {
      log.crit("Cannot parse port values: {}", describe(port.error()));
      return err(Exit{EXIT_USAGE, {}, {}});
    }
    ports.push_back(static_cast<uint16_t>(*port));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ports.size() < 2) {
    log.crit("missing two port values");
    return err(Exit{EXIT_USAGE, {}, {}});
  }

  auto lock = lock_pid_file(log, lock_directory, standalone_key(ports[0], ports[1]), false, 0);
  if (!lock) return err(std::move(lock).error());
  log.info("standalone RIFT starting THRIFT state/config ports: {}/{}", ports[0], ports[1]);

  std::optional<uint64_t> runtime;
  if (args.runtime) {
    const auto secs = parse_unsigned(*args.runtime, U64_MAX);
    runtime = secs ? *secs : DEFAULT_RUNTIME_SECS;
  }
  return StandaloneStart{ports[0], ports[1], runtime, std::move(lock).value()};
}

}  // namespace rift::main
