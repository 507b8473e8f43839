// The rift program: reads the command line, sets up logging, takes the
// process-ID file lock and runs either one shard of a topology file or one
// standalone node driven over its two Thrift services.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "main/command_line.hpp"
#include "main/descriptor_limit.hpp"
#include "main/logging.hpp"
#include "main/pid_file.hpp"
#include "main/signals.hpp"
#include "main/start_up.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_node/thread_scope.hpp"
#include "standalone/standalone.hpp"
#include "topology/runner.hpp"

namespace {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
using rift::main::EXIT_OK;
using rift::main::EXIT_RUN_FAILED;
using runtime::Logger;

// What is queued in the log goes out before the exit's own texts.
int finish(const rift::main::Exit& exit) {
  runtime::flush_default_drain();
  std::cout << exit.out << std::flush;
  std::cerr << exit.err << std::flush;
  return exit.status;
}

int run_topology_mode(const rift::main::RunSettings& s) {
  const rift::topology::TopologyOptions options{
      .shard = s.shard,
      .use_cli = s.use_cli,
      .flat_flooding = s.flat_flooding,
      .no_flood_reduction = s.no_flood_reduction,
      .redis_url = s.redis_url,
      .end_of_run_dump = s.end_of_run_dump,
      .install_interface_routes = s.install_interface_routes,
  };
  const rift::topology::RunnerOptions runner{.runtime_secs = s.runtime_secs, .dump_on_quit = s.dump_on_quit};
  // An empty result means success; otherwise the failure text may span several lines.
  const auto failure = rift::topology::run_topology(s.log, s.yaml_file, options, runner);
  if (!failure) return EXIT_OK;
  // Each line of the failure becomes its own critical record. "a\nb" gives two records, and a
  // trailing newline adds no empty one.
  std::string_view rest = *failure;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    s.log.crit("topology run failed: {}", rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return EXIT_RUN_FAILED;
}

int run_standalone_mode(const Logger& log, const rift::main::StandaloneStart& start,
                        const rift::main::GlobalSettings& global) {
  // Commands go to the node on one channel and answers return on another. Failing to open either
  // ends the run with status 1.
  auto commands = runtime::channel<ipc::FromTopologyIPCMessage>();
  if (!commands) {
    log.crit("could not start node: {}", commands.error().to_string());
    return EXIT_RUN_FAILED;
  }
  auto answers = runtime::channel<ipc::FromNodeIPCMessage>();
  if (!answers) {
    log.crit("could not start node: {}", answers.error().to_string());
    return EXIT_RUN_FAILED;
  }
  // Each pair splits into two ends. The node is given node_commands, node_answers and from_node,
  // while to_node stays here for the stop.
  auto& [to_node, node_commands] = *commands;
  auto& [node_answers, from_node] = *answers;

  // Every thread of the node is joined before the scope ends.
  rift_node::ThreadScope scope;
  auto started = rift_node::standalone::start(scope, log, global.redis_url, std::move(node_commands),
                                              std::move(node_answers), std::move(from_node), start.state_port,
                                              start.config_port);
  if (!started) {
    log.crit("could not start node: {}", started.error());
    return EXIT_RUN_FAILED;
  }
  // Without a runtime the node is stopped as soon as start returns.
  if (start.runtime_secs) {
    // Clamped to the largest count seconds can hold, so a huge -R cannot overflow the conversion.
    constexpr uint64_t longest = std::numeric_limits<std::chrono::seconds::rep>::max();
    std::this_thread::sleep_for(std::chrono::seconds(std::min(*start.runtime_secs, longest)));
  }
  // A failed stop is only logged; the join below still follows.
  if (auto stopped = rift_node::standalone::stop(to_node); !stopped) {
    log.error("cannot stop node: {}", rift_foundation::ComponentError<ipc::FromTopologyIPCMessage>(
                                           std::move(stopped).error())
                                           .debug());
  }
  // Waits for the node's threads. An abnormal end is reported as a failure text in place of the
  // thread's own result.
  const rift_node::ThreadEnd& end = started->join();
  const rift_node::ThreadResult result =
      end.abnormal ? rift_node::ThreadResult("node thread ended abnormally") : end.result;
  log.info("node finished with status: {}", ipc::to_debug_string(result));
  // A result that tests true carries a failure and maps to status 1.
  return result ? EXIT_RUN_FAILED : EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  // Done first, before any channel, socket or node thread exists.
  rift::main::ignore_sigpipe();
  // Tried before parsing, but its failure can only be logged once logging is set up.
  const auto descriptors = rift::main::raise_descriptor_limit();

  // Skips argv[0] when present; with argc 0 the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = rift::main::parse_command_line(args);
  // Help, version or a refused command line end here, before logging is set up.
  if (const auto* exit = std::get_if<rift::main::Exit>(&parsed)) return finish(*exit);
  const rift::main::CommandLine& line = std::get<rift::main::CommandLine>(parsed);

  // The empty sink sends records to standard error and makes this drain the process's drain.
  const Logger log = rift::main::setup_logging({line.verbosity, line.compact, line.trace, {}});
  if (!descriptors) log.warn("cannot raise the open file limit: {}", descriptors.error().to_string());
  auto global = rift::main::start_up(log, line);
  if (!global) return finish(global.error());

  // The lock is held until the process ends.
  if (line.topology) {
    // topology stays in scope through the run, as start refers into it.
    auto topology = rift::main::prepare_topology(log, line, *global, rift::main::PID_FILE_DIRECTORY);
    if (!topology) return finish(topology.error());
    const rift::main::TopologyStart& start = *topology;
    return finish({run_topology_mode(start.settings), {}, {}});
  }
  // Reached whenever no topology subcommand was given, including the standalone subcommand.
  auto standalone = rift::main::prepare_standalone(log, line, rift::main::PID_FILE_DIRECTORY);
  if (!standalone) return finish(standalone.error());
  const rift::main::StandaloneStart& start = *standalone;
  return finish({run_standalone_mode(log, start, *global), {}, {}});
}
