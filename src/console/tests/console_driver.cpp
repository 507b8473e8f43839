// Runs the console on this process's standard input and output, as the
// program does, and reports on descriptor 3, one line each: every command
// received, in its printable form; "dropped" when the receiving end is
// released on purpose (--drop-after N: after the N-th command); "stopped"
// when, in addition, the console's stop is raised (--stop-after N); "closed"
// when the console channel closes; "console ended" once the console thread
// has returned, followed on a terminal by "terminal restored" when the
// terminal's modes are back as they were before the console. Exits with 0
// after that.
// g++ 12 at -O3 takes the command moved out of the queue in try_recv for
// uninitialised once this loop is inlined around it.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "console/cli.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/owned_fd.hpp"
#include "rift_foundation/runtime/poll.hpp"

namespace {

using rift::console::CLICommand;
using rift_foundation::RecvFailure;
using rift_foundation::runtime::Receiver;

void report(std::FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<long> drop_after;
  bool stop_too = false;
  if (argc == 3 && (std::strcmp(argv[1], "--drop-after") == 0 || std::strcmp(argv[1], "--stop-after") == 0)) {
    drop_after = std::strtol(argv[2], nullptr, 10);
    stop_too = std::strcmp(argv[1], "--stop-after") == 0;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--drop-after N | --stop-after N]\n", argv[0]);
    return 2;
  }
  std::FILE* out = fdopen(3, "w");
  if (out == nullptr) return 2;

  termios before{};
  const bool terminal = tcgetattr(STDIN_FILENO, &before) == 0;

  auto ends = rift_foundation::runtime::channel<CLICommand>();
  if (!ends.ok()) {
    std::fprintf(stderr, "no console channel: %s\n", ends.error().to_string().c_str());
    return 2;
  }
  auto [tx, rx] = std::move(ends).value();
  // Closing the stop pipe's only writing end raises the stop, as the
  // topology loop does.
  int stop_pipe[2];
  if (::pipe(stop_pipe) < 0) {
    std::fprintf(stderr, "no stop pipe: %s\n", std::strerror(errno));
    return 2;
  }
  std::optional<rift_foundation::runtime::OwnedFd> stop(stop_pipe[1]);
  const int stop_fd = stop_pipe[0];
  std::thread console([tx = std::move(tx), stop_fd]() mutable { rift::console::run_cli(std::move(tx), stop_fd); });

  auto poll = rift_foundation::runtime::Poll::create();
  if (!poll.ok()) {
    std::fprintf(stderr, "no poll: %s\n", poll.error().to_string().c_str());
    return 2;
  }
  const rift_foundation::runtime::Token token{1};
  rift_foundation::runtime::Events events(4);
  std::optional<Receiver<CLICommand>> receiver(std::move(rx));
  (void)poll->register_(*receiver, token, rift_foundation::runtime::Interest::read(),
                        rift_foundation::runtime::PollOpt::level_triggered());
  long received = 0;
  while (receiver) {
    if (!poll->poll(events).ok()) break;
    auto message = receiver->try_recv();
    if (message.ok()) {
      report(out, rift_foundation::ipc::to_debug_string(*message));
      if (drop_after && ++received == *drop_after) {
        receiver.reset();
        report(out, "dropped");
        if (stop_too) {
          stop.reset();
          report(out, "stopped");
        }
      }
    } else if (message.error() == RecvFailure::Disconnected) {
      receiver.reset();
      report(out, "closed");
    }
  }
  console.join();
  report(out, "console ended");
  if (termios after{}; terminal && tcgetattr(STDIN_FILENO, &after) == 0) {
    const bool same = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag &&
                      after.c_oflag == before.c_oflag && after.c_cc[VINTR] == before.c_cc[VINTR];
    report(out, same ? "terminal restored" : "terminal changed");
  }
  std::fclose(out);
  return 0;
}
