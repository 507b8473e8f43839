/*
 * Runs topology mode. run_topology creates the runner and client channels and a poll on the runner
 * channel, then starts the topology on its own thread. It then either waits for the console to end
 * the topology, or waits out the run time, optionally asks for one TIE dump that TopologyWatch
 * prints, and sends Quit unless the topology already ended. It joins the topology thread before
 * returning and combines the topology's failure text with its own.
 */
#include "topology/runner.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "topology/dump.hpp"

namespace rift::topology {

namespace {

namespace rt = rift_foundation::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RUNNER_EVENTS = 10;

// The topology thread's body: its result is the topology's failure text.
std::optional<std::string> topology_thread(const Logger& logger, const std::filesystem::path& yaml_file,
                                           const TopologyOptions& options, RunnerLink link, const SpawnNode& spawn,
                                           const RunConsole& console, Output& out) {
  auto topology = Topology::load(logger, yaml_file, options);
  if (!topology.ok()) return std::move(topology).error();
  auto ran = topology->run(spawn, std::move(link), console, out);
  if (!ran.ok()) return std::move(ran).error();
  return std::nullopt;
}

// The runner's end of the TOPOLOGY channel: dumps to print, and the
// channel's close when the topology has ended.
class TopologyWatch {
 public:
  enum class Outcome { Dump, Ended, TimedOut };

  TopologyWatch(rt::Poll poll, rt::Receiver<FromTopologyIPCMessage> rx, rt::Token token, Output& out)
      : poll_(std::move(poll)), rx_(std::move(rx)), token_(token), out_(out) {}

  // Waits until a dump has been printed, the topology has ended or
  // `deadline` has passed (none: no deadline).
  Outcome wait(std::optional<Clock::time_point> deadline) {
    for (;;) {
      // Reading before each poll picks up messages that arrived before registration or between
      // polls, which an edge-triggered poll would not report again.
      if (auto outcome = read()) return *outcome;
      std::optional<std::chrono::milliseconds> timeout;
      if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline) return Outcome::TimedOut;
        // Rounded up, so 0.4 ms left polls for 1 ms instead of 0, which would busy-loop until the
        // deadline.
        timeout = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      }
      if (auto r = poll_.poll(events_, timeout); !r.ok()) rt::fatal("runner poll failed: " + r.error().to_string());
      // Events only wake the loop and the next read does the work; the check here is only that
      // each event carries the runner's token.
      for (const rt::Event& event : events_) {
        if (event.token != token_) rt::fatal(fmt::format("runner: event for unknown {}", event.token));
      }
    }
  }

 private:
  // Every message is taken as it comes, so the edge-triggered
  // registration needs no re-arming.
  std::optional<Outcome> read() {
    auto received = rx_.try_recv();
    if (!received.ok()) {
      // A disconnected channel means the topology dropped its sender; an empty one just goes back
      // to polling.
      if (received.error() == rift_foundation::RecvFailure::Disconnected) return Outcome::Ended;
      return std::nullopt;
    }
    auto* snap = received->get<FromTopologyIPCMessage::LSDBSnap>();
    if (!snap) rt::fatal(fmt::format("unexpected message to the runner: {}", *received));
    out_.write(format_dump(std::move(*snap)));
    return Outcome::Dump;
  }

  rt::Poll poll_;
  rt::Receiver<FromTopologyIPCMessage> rx_;
  rt::Token token_;
  Output& out_;
  rt::Events events_{RUNNER_EVENTS};
};

}  // namespace

Clock::time_point run_end(Clock::time_point now, uint64_t runtime_secs) {
  // This is 3,162,240,000 seconds; capping keeps now plus the run time from overflowing the steady
  // clock, for example with runtime_secs of UINT64_MAX.
  constexpr uint64_t CENTURY = 100ULL * 366 * 24 * 3600;
  return now + std::chrono::seconds(std::min(runtime_secs, CENTURY));
}

std::optional<std::string> run_topology(const Logger& logger, const std::filesystem::path& yaml_file,
                                        const TopologyOptions& options, const RunnerOptions& runner,
                                        std::ostream& out, const SpawnNode& spawn, const RunConsole& console) {
  auto to_runner = rt::channel<FromTopologyIPCMessage>();
  if (!to_runner.ok()) return "cannot create the topology channel: " + to_runner.error().to_string();
  auto to_topology = rt::channel<FromTopologyClientIPCMessage>();
  if (!to_topology.ok()) return "cannot create the topology client channel: " + to_topology.error().to_string();
  auto poll = rt::Poll::create();
  if (!poll.ok()) return "cannot create the runner's poll: " + poll.error().to_string();
  // This token marks the runner's registration; wait treats an event with any other token as
  // fatal.
  const rt::Token token = UniqueSystemID::next().into_token();
  if (auto r = poll->register_(to_runner->second, token, rt::Interest::read(), rt::PollOpt::edge_triggered());
      !r.ok()) {
    return "can't register: " + r.error().to_string();
  }
  Output output(out);
  TopologyWatch watch(std::move(poll).value(), std::move(to_runner->second), token, output);
  // The runner keeps the client sender; the topology gets the client receiver and the runner
  // sender in its RunnerLink.
  const rt::Sender<FromTopologyClientIPCMessage> client_tx = std::move(to_topology->first);

  std::optional<std::string> topology_failure;
  std::thread topology;
  try {
    // The lambda captures locals by reference, which holds because the thread is joined before
    // they leave scope.
    topology = std::thread([&, link = RunnerLink{std::move(to_topology->second), std::move(to_runner->first)}]() mutable {
      topology_failure = topology_thread(logger, yaml_file, options, std::move(link), spawn, console, output);
    });
  } catch (const std::system_error& e) {
    return std::string("cannot start the topology thread: ") + e.what() + "; " +
           rift_foundation::thread_limit_note();
  }

  std::optional<std::string> runner_failure;
  if (options.use_cli) {
    // Console dumps come as typed; the console's quit ends the topology.
    while (watch.wait(std::nullopt) != TopologyWatch::Outcome::Ended) {
    }
  } else {
    // False when the topology has ended by itself and no longer takes
    // requests; any other failure to send is fatal.
    const auto request = [&client_tx](FromTopologyClientIPCMessage message, const char* what) {
      auto sent = client_tx.send(std::move(message));
      if (sent.ok()) return true;
      // Only an IoError is fatal; any other failure is taken as the topology no longer listening
      // and yields false.
      if (std::holds_alternative<rift_foundation::IoError>(sent.error().failure)) {
        rt::fatal(std::string("cannot send topology ") + what + ": " + failure_text(sent.error()));
      }
      return false;
    };
    const auto outcome = watch.wait(run_end(Clock::now(), runner.runtime_secs));
    if (outcome == TopologyWatch::Outcome::Dump) rt::fatal("unexpected message to the runner: LSDBSnap");
    bool ended = outcome == TopologyWatch::Outcome::Ended;
    if (!ended && runner.dump_on_quit) {
      ended = !request(FromTopologyClientIPCMessage::SnapLSDB{}, "dump request");
      if (!ended) {
        // A fresh deadline: the dump gets dump_wait from the request, 30 s by default.
        const auto dumped = watch.wait(Clock::now() + runner.dump_wait);
        ended = dumped == TopologyWatch::Outcome::Ended;
        if (dumped == TopologyWatch::Outcome::TimedOut) {
          runner_failure = fmt::format("no TIE dump received within {} ms", runner.dump_wait.count());
          logger.error("{}, quitting", *runner_failure);
        }
      }
    }
    // Quit is sent after a dump timeout too, so a missing dump still ends the topology; the result
    // is ignored because an ended topology needs no quit.
    if (!ended) request(FromTopologyClientIPCMessage::Quit{}, "quit request");
  }
  topology.join();

  if (!topology_failure) return runner_failure;
  if (!runner_failure) return topology_failure;
  return *topology_failure + "\n" + *runner_failure;
}

}  // namespace rift::topology
