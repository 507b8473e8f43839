/*
 * Test harness for the program's start. TempDir makes a directory with mkdtemp and removes it
 * recursively. CapturedLog is a log sink that appends into a mutex-guarded string shared with
 * every sink it hands out. run_start parses the arguments, sets up logging into that sink, runs
 * start_up, and then prepares either topology or standalone mode. It returns the parser's Exit
 * directly when parsing stops; every later path goes through finish, which flushes the drain
 * before reading the captured text.
 */
#include "support/start_harness.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace rift::main::test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rift_program_test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

rift_foundation::runtime::Drain::Sink CapturedLog::sink() {
  // The lambda holds its own share of Shared, so the sink keeps working after the CapturedLog is
  // gone.
  return [shared = shared_](std::string_view text) {
    std::lock_guard lock(shared->mutex);
    shared->text += text;
  };
}

std::string CapturedLog::text() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->text;
}

StartOutcome run_start(const std::vector<std::string>& args, const std::filesystem::path& lock_directory) {
  StartOutcome outcome;
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<Exit>(&parsed)) {
    outcome.status = exit->status;
    outcome.out = exit->out;
    outcome.err = exit->err;
    return outcome;
  }
  const CommandLine& line = std::get<CommandLine>(parsed);
  outcome.line = line;
  CapturedLog captured;
  auto log = setup_logging({line.verbosity, line.compact, line.trace, captured.sink()});
  auto finish = [&](std::optional<Exit> exit) {
    if (exit) {
      outcome.status = exit->status;
      outcome.out = exit->out;
      outcome.err = exit->err;
    }
    // Flushing first makes text still buffered in the drain reach the captured string before it is
    // copied.
    log.drain()->flush();
    outcome.log = captured.text();
    return std::move(outcome);
  };
  auto global = start_up(log, line);
  if (!global) return finish(global.error());
  outcome.global = *global;
  if (line.topology) {
    auto topology = prepare_topology(log, line, *global, lock_directory);
    if (!topology) return finish(topology.error());
    outcome.topology.emplace(std::move(topology).value());
  } else {
    auto standalone = prepare_standalone(log, line, lock_directory);
    if (!standalone) return finish(standalone.error());
    outcome.standalone.emplace(std::move(standalone).value());
  }
  return finish(std::nullopt);
}

}  // namespace rift::main::test_support
