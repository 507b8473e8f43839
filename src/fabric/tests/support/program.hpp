// The rift program run as a child process, as a user runs it: its standard
// input a pipe or a pseudo-terminal, its standard output and standard error
// collected by threads of their own so that it never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rift_fabric_test {

using Clock = std::chrono::steady_clock;

class Program {
 public:
  enum class Input { Pipe, Terminal };

  // Starts RIFT_PROGRAM with `args`, with at most `open_files` descriptors
  // (soft and hard limit) when given. Throws when it cannot be started.
  explicit Program(const std::vector<std::string>& args, Input input = Input::Pipe,
                   std::optional<unsigned long> open_files = std::nullopt);
  // Kills the program if it still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  void type(std::string_view keys);
  void close_input();

  // Standard output (with the terminal's echo and prompts when the input is
  // a terminal; carriage returns dropped) and standard error, so far.
  std::string output() const;
  std::string log() const;

  // Waits until `done` holds for the output (or the log) or `patience` has
  // passed; true when it holds.
  bool wait_output(const std::function<bool(const std::string&)>& done, Clock::duration patience) const;
  bool wait_log(const std::function<bool(const std::string&)>& done, Clock::duration patience) const;
  bool wait_output_contains(std::string_view text, Clock::duration patience) const;
  bool wait_log_contains(std::string_view text, Clock::duration patience) const;

  struct Ending {
    bool ended = false;
    bool signalled = false;
    int code = 0;  // exit status, or the signal
    bool success() const { return ended && !signalled && code == 0; }
    std::string describe() const;
  };
  // Waits for the program's end; kills it after `patience`, which the
  // result then tells. Once it returns, output() and log() hold everything
  // the program wrote.
  Ending wait(Clock::duration patience);
  // Whether the program has ended, without waiting.
  bool ended();
  // When the program ended, measured by the thread that reaped it.
  Clock::time_point ended_at() const { return ended_at_; }

 private:
  struct Stream {
    mutable std::mutex mutex;
    mutable std::condition_variable grown;
    std::string text;
    bool closed = false;
  };
  static void collect(int fd, Stream& stream);
  // Takes the program's exit status if it has ended; `options` as waitpid's.
  bool reap(int options);
  static bool wait_on(const Stream& stream, const std::function<bool(const std::string&)>& done,
                      Clock::duration patience);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  bool terminal_ = false;
  Stream output_;
  Stream log_;
  std::thread output_reader_;
  std::thread log_reader_;
  Ending ending_;
  Clock::time_point ended_at_{};
};

}  // namespace rift_fabric_test
