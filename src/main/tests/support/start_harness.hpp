// Runs the program's start the way the program does, up to the point where a
// mode's work would begin, with the log captured and the process-ID files in
// a directory of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/command_line.hpp"
#include "main/logging.hpp"
#include "main/start_up.hpp"

namespace rift::main::test_support {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A sink that keeps what the drain writes.
class CapturedLog {
 public:
  rift_foundation::runtime::Drain::Sink sink();
  std::string text() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct StartOutcome {
  int status = EXIT_OK;
  std::string out;
  std::string err;
  std::string log;
  std::optional<CommandLine> line;
  std::optional<GlobalSettings> global;
  std::optional<TopologyStart> topology;
  std::optional<StandaloneStart> standalone;
};

StartOutcome run_start(const std::vector<std::string>& args, const std::filesystem::path& lock_directory);

}  // namespace rift::main::test_support
