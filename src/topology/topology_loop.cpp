// The topology's loop: after the nodes are started it serves the console's
// commands, the runner's requests and the nodes' answers on one poll, and at
// the end stops and joins every node.
#include <chrono>
#include <ranges>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "topology/peering.hpp"
#include "topology/topology.hpp"

namespace rift::topology {

namespace {

namespace rt = rift_foundation::runtime;
namespace ce = rift_foundation::component_error;
using rift::console::CLICommand;
using rift::console::CommandType;
using rift::console::Entity;
using rift::console::EntityType;
using rift_foundation::err;
using rift_foundation::ipc::Configure;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using rift_foundation::miochannelread::recv_on_token;
using rt::Token;

// Why the loop ends; NormalExit for a quit.
using Stop = rift_foundation::ComponentError<>;
// What one event gives: none to go on, else why to stop.
using Step = std::optional<Stop>;

// The readiness events handled per wait.
constexpr std::size_t LOOP_EVENTS = 5;
// Room for the first answers of a dump.
constexpr std::size_t COLLECTION_ROOM = 8;
// How long a console quit waits for a dump still being collected.
constexpr std::chrono::seconds QUIT_DUMP_WAIT{30};

// Renders "Ok(())" when there is no stop and "Err(<debug>)" otherwise. The debug lines written
// after each event use it.
std::string step_text(const Step& step) { return step ? "Err(" + step->debug() + ")" : std::string("Ok(())"); }

// No stop at all counts as a normal exit, just as an explicit NormalExit does. serve uses this to
// decide whether to finish a dump, and run uses it to decide whether the loop failed.
bool is_normal_exit(const Step& step) { return !step || step->kind() == Stop::NormalExit; }

template <class E>
const E* entity(const std::vector<Entity>& entities, std::size_t i) {
  // An index past the end, or an entity of another type, gives null, so callers simply skip
  // commands that are too short.
  return i < entities.size() ? entities[i].entitytype.get<E>() : nullptr;
}

bool node_matches(const TopologyNode& node, const std::optional<std::string>& name) {
  // No name matches every node, and a given name matches by prefix: "n" matches both "node1" and
  // "n2".
  return !name || node.name.starts_with(*name);
}

// Holds one run's poll state: the tokens, the console's receiver and stop pipe, and the TIE dump
// being collected. A set snaplenexpected_ marks a dump as pending, and while it is set every
// further dump request is refused.
class Loop {
 public:
  Loop(Topology& topology, rt::Poll& poll, RunnerLink link, Output& out)
      : topology_(topology), logger_(topology.logger()), poll_(poll), link_(std::move(link)), out_(out) {
    collection_.reserve(COLLECTION_ROOM);
  }

  // Registers the channels, starts the console in `scope` and serves until
  // a stop. A set-up that fails is the stop.
  Step serve(rift_node::ThreadScope& scope, const RunConsole& console) {
    if (Step failed = set_up(scope, console)) return failed;
    rt::Events events(LOOP_EVENTS);
    Step result;
    // Only the first stop is kept, but the loop ends only after the whole batch. Later events in
    // the same batch are still read, and their stops are only logged.
    while (!result) {
      if (auto r = poll_.poll(events); !r.ok()) rt::fatal("topology poll failed: " + r.error().to_string());
      for (const rt::Event& event : events) {
        Step step = dispatch(event.token);
        logger_.debug("after err: {}", step_text(step));
        if (step && !result) result = std::move(step);
      }
    }
    // Answers still outstanding are gathered only after a normal exit with the console in use.
    if (topology_.options().use_cli && is_normal_exit(result) && snaplenexpected_) finish_dump();
    return result;
  }

 private:
  // Tokens and registrations must exist before serve polls, because dispatch routes events by
  // these tokens.
  Step set_up(rift_node::ThreadScope& scope, const RunConsole& console) {
    const bool use_cli = topology_.options().use_cli;
    console_token_ = UniqueSystemID::next().into_token();
    auto cli = rt::channel<CLICommand>();
    if (!cli.ok()) return Stop(cli.error());
    // The receiver is kept even without the console, but it is registered only when the console is
    // used. The sender moves into the console thread.
    cli_rx_.emplace(std::move(cli->second));
    if (use_cli) {
      if (auto r = poll_.register_(*cli_rx_, console_token_, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
        logger_.error("can't register: {}", r.error().to_string());
        return Stop(ce::RegistrationError{r.error()});
      }
      // The console also ends when the loop lets go of the stop pipe's
      // writing end, so that a loop ended by a failure never waits for a
      // typed line.
      int stop[2];
      // O_CLOEXEC keeps both ends out of programs exec'd from this process. The read end goes to
      // the console thread, and the write end lives as long as the Loop does.
      if (::pipe2(stop, O_CLOEXEC) < 0) return Stop(rift_foundation::IoError::from_errno(errno));
      rt::OwnedFd stop_read(stop[0]);
      console_stop_.emplace(stop[1]);
      // The lambda is mutable so the captured sender can be moved into the call.
      auto started = scope.spawn([console, tx = std::move(cli->first),
                                  stop_read = std::move(stop_read)]() mutable -> rift_node::ThreadResult {
        console(std::move(tx), stop_read.get());
        return std::nullopt;
      });
      if (!started.ok()) {
        std::string text = rift_node::thread_refused("the console", started.error());
        logger_.error("{}", text);
        return Stop(ce::StartupError{std::move(text)});
      }
    }
    client_token_ = UniqueSystemID::next().into_token();
    for (auto& [id, node] : topology_.nodes()) {
      // Each node is registered under its id's token, which dispatch turns back into the id with
      // from_token.
      if (auto r = poll_.register_(node.from_node, id.into_token(), CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
        logger_.error("cannot register the channel of node {} with the poll: {}", node.name, r.error().to_string());
        return Stop(ce::RegistrationError{r.error()});
      }
    }
    // The runner's requests are read only when there is no console, so with the console in use its
    // channel is never polled.
    if (!use_cli) {
      if (auto r = poll_.register_(link_.client_rx, client_token_, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
        logger_.error("cannot register the client channel with the poll: {}", r.error().to_string());
        return Stop(ce::RegistrationError{r.error()});
      }
    }
    return std::nullopt;
  }

  // Takes one message from `rx` (re-arming its registration) and hands it to
  // `handle`; the handler's stop, else the channel's failure.
  template <class T, class F>
  Step read_one(Token token, rt::Receiver<T>& rx, F&& handle) {
    // In a run that ran out, a node's channel closes because the node
    // ended, which its own lines and the run's last line report.
    const bool ran_out = rift_node::first_running_out().has_value();
    // In a run that ran out, recv_on_token's own messages are discarded, and only the info line
    // below remains.
    auto read = recv_on_token(ran_out ? Logger::discard() : logger_, token, rx, poll_);
    if (ran_out && read.error && read.error->kind() == std::decay_t<decltype(*read.error)>::ChannelRecvError)
      logger_.info("recv_on_token: {}/{} disconnected", T::name(), T::name());
    Step step;
    // When both are present, the handler's stop wins over the read's error.
    if (read.message) step = handle(std::move(*read.message));
    if (!step && read.error) step = std::move(read.error);
    return step;
  }

  Step dispatch(Token token) {
    // The console and client tokens are checked before the node lookup, and a token that matches
    // no node is fatal.
    if (token == console_token_) return console_event();
    if (token == client_token_) return client_event();
    auto node = topology_.nodes().find(UniqueSystemID::from_token(token));
    if (node == topology_.nodes().end()) rt::fatal(fmt::format("topology: event for unknown {}", token));
    return node_event(node->second);
  }

  // A console quit typed right after "show ... lsdb" (piped input) would
  // drop the dump the nodes are answering: the answers are gathered first,
  // for a while, reading nothing else.
  void finish_dump() {
    logger_.info("quit: finishing the TIE dump first");
    // The deadline is fixed once. Each wait then uses the time left, rounded up by ceil, so 0.4 ms
    // left waits 1 ms instead of 0 ms.
    const auto until = std::chrono::steady_clock::now() + QUIT_DUMP_WAIT;
    rt::Events events(LOOP_EVENTS);
    while (snaplenexpected_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        logger_.warn("TIE dump incomplete at quit, dropped");
        return;
      }
      const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (auto r = poll_.poll(events, timeout); !r.ok()) rt::fatal("topology poll failed: " + r.error().to_string());
      for (const rt::Event& event : events) {
        // Console and runner events are skipped, and their messages stay unread.
        if (event.token == console_token_ || event.token == client_token_) continue;
        // Any stop ends the wait, even with answers still missing.
        if (Step step = dispatch(event.token)) {
          logger_.debug("after err: {}", step_text(step));
          return;
        }
      }
    }
  }

  // ---- console --------------------------------------------------------------

  Step console_event() {
    return read_one(console_token_, *cli_rx_, [this](CLICommand command) {
      logger_.debug("CLI parser sent: {}", command);
      return execute(command);
    });
  }

  Step execute(const CLICommand& command) {
    const auto& entities = command.entities;
    // Quit returns at once; each other command type is tested on its own.
    if (command.command.is<CommandType::Quit>()) return Stop(ce::NormalExit{});
    if (command.command.is<CommandType::Show>()) show(entities);
    if (command.command.is<CommandType::BfdDown>()) bfd(entities, false);
    if (command.command.is<CommandType::BfdUp>()) bfd(entities, true);
    if (command.command.is<CommandType::Sleep>()) sleep(entities);
    // Stop, Start and every Stats do nothing; Help never leaves the console.
    return std::nullopt;
  }

  void show(const std::vector<Entity>& entities) {
    // For "show" with a node then "lsdb", entity 0 is the Node and entity 1 the LSDB.
    const auto* node = entity<EntityType::Node>(entities, 0);
    if (!node) return;
    if (entity<EntityType::LSDB>(entities, 1)) {
      request_console_dump(node->name);
    } else if (const auto* intf = entity<EntityType::Interface>(entities, 1)) {
      list_interfaces(node->name, intf->name);
    }
    // Routes and NextHops have nothing to show; a Show with the node alone
    // does nothing.
  }

  void request_console_dump(const std::optional<std::string>& node) {
    if (snaplenexpected_) {
      logger_.warn("a TIE dump is being collected, show lsdb refused");
      return;
    }
    // from_node appends answers even when no dump is pending, so answers left over from earlier
    // are dropped here.
    collection_.clear();
    // When a send fails partway, no dump is marked pending, and answers from the nodes already
    // asked just accumulate until the next clear.
    auto sent = snap_nodes(node);
    if (!sent.ok()) {
      logger_.error("{}", sent.error().debug());
      return;
    }
    if (*sent == 0) {
      logger_.warn("no such nodes");
      return;
    }
    logger_.debug("{} nodes", *sent);
    // Each matching node gets two requests, so 3 nodes give 6 expected answers.
    snaplenexpected_ = *sent;
  }

  // Builds the whole listing and writes it once. Interface names are compared with exact_match
  // here, while bfd uses prefix_match.
  void list_interfaces(const std::optional<std::string>& node_name, const std::optional<std::string>& intf_name) {
    std::string text;
    for (const auto& [id, node] : topology_.nodes()) {
      if (!node_matches(node, node_name)) continue;
      text += fmt::format("node: {} on {}\n", node.name, id);
      for (const auto& [intf_id, intf] : node.interfaces) {
        if (!exact_match(intf, intf_name)) continue;
        text += intf.with([&, intf_id = intf_id](const Interface& i) {
          return fmt::format("  {} on id {}\n", i.parameters().interface_name, intf_id);
        });
      }
    }
    out_.write(text);
  }

  void bfd(const std::vector<Entity>& entities, bool up) {
    const auto* node_entity = entity<EntityType::Node>(entities, 0);
    const auto* intf_entity = entity<EntityType::Interface>(entities, 1);
    if (!node_entity || !intf_entity) return;
    for (const auto& [id, node] : topology_.nodes()) {
      if (!node_matches(node, node_entity->name)) continue;
      for (const auto& [intf_id, intf] : node.interfaces) {
        if (!prefix_match(intf, intf_entity->name)) continue;
        intf.with([&](const Interface& i) {
          const std::string& name = i.parameters().interface_name;
          // The wall-clock time is split into whole seconds and the rest: 12.345678901 s gives 12
          // s, 345678901 ns and 345 ms.
          const auto now = std::chrono::system_clock::now().time_since_epoch();
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
          const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
          const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(nanos);
          logger_.info("{} {} {} at SystemTime {{ tv_sec: {}, tv_nsec: {} }} / {}.{}",
                       up ? "start interface" : "stopping interface", node.name, name, secs.count(), nanos.count(),
                       secs.count(), millis.count());
          // The node finds the interface by its local link id.
          const int32_t link = i.local_link_id();
          auto sent = up ? node.to_node.send(FromTopologyIPCMessage(Configure(Configure::StartPeering{link})))
                         : node.to_node.send(FromTopologyIPCMessage(Configure(Configure::StopPeering{link})));
          // Only a node that has ended refuses, and its end stops the loop.
          if (!sent.ok()) {
            logger_.error("cannot {} interface {} {}: {}", up ? "start" : "stop", node.name, name,
                          failure_text(sent.error()));
          }
        });
      }
    }
  }

  void sleep(const std::vector<Entity>& entities) {
    const auto* interval = entity<EntityType::Interval>(entities, 0);
    if (!interval) {
      logger_.error("critical parser error, cannot sleep");
      return;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval->duration);
    // The second figure is the remainder below one second, in the interval's own units. The sleep
    // blocks the whole loop, so no node answer is read meanwhile.
    logger_.info("sleeping for Duration {{ secs: {}, nanos: {} }}", secs.count(), (interval->duration - secs).count());
    std::this_thread::sleep_for(interval->duration);
  }

  // ---- runner ---------------------------------------------------------------

  Step client_event() {
    return read_one(client_token_, link_.client_rx, [this](FromTopologyClientIPCMessage message) {
      logger_.debug("CLI client sent: {}", message);
      return serve_client(message);
    });
  }

  Step serve_client(const FromTopologyClientIPCMessage& message) {
    // A runner Quit ends the loop just as a console quit does. Message kinds not tested here do
    // nothing.
    if (message.is<FromTopologyClientIPCMessage::Quit>()) return Stop(ce::NormalExit{});
    if (const auto* m = message.get<FromTopologyClientIPCMessage::DestroyPeerings>()) {
      for_interfaces_of(m->systemid, [&](const auto& intf, const TopologyNode& node) {
        destroy_peering(logger_, intf, m->interface_prefix, node);
      });
    } else if (const auto* m = message.get<FromTopologyClientIPCMessage::CreateAndStartPeerings>()) {
      for_interfaces_of(m->systemid, [&](const auto& intf, const TopologyNode& node) {
        create_and_start_peering(logger_, intf, m->interface_prefix, node);
      });
    } else if (const auto* m = message.get<FromTopologyClientIPCMessage::SnapLSDB>()) {
      return request_client_dump(m->optnode);
    }
    return std::nullopt;
  }

  template <class F>
  void for_interfaces_of(uint64_t systemid, F&& f) {
    for (const auto& [id, node] : topology_.nodes()) {
      if (node.systemid != systemid) continue;
      for (const auto& [intf_id, intf] : node.interfaces) f(intf, node);
    }
  }

  Step request_client_dump(const std::optional<uint64_t>& node) {
    logger_.debug("rcvd SnapLSDB from client");
    if (node) {
      // Only a dump of the whole topology is served.
      logger_.warn("TIE dump of node {} refused: only every node's TIEs are dumped", *node);
      return std::nullopt;
    }
    if (snaplenexpected_) {
      logger_.warn("a TIE dump is being collected, dump request refused");
      return std::nullopt;
    }
    collection_.clear();
    auto sent = snap_nodes(std::nullopt);
    if (!sent.ok()) {
      logger_.error("{}", sent.error().debug());
      // Unlike the console path, which only logs it, a failed request here is a stop.
      return std::move(sent).error();
    }
    if (*sent == 0) {
      // Nobody will answer: the runner gets the empty dump at once.
      logger_.warn("no such nodes");
      // With no node to ask, the empty collection goes to the runner at once.
      return send_collection();
    }
    snaplenexpected_ = *sent;
    return std::nullopt;
  }

  // SnapLSDB North, then South, to every node whose name starts with
  // `prefix`, in node order. The number of requests sent, or the first
  // failure, after which nothing more is sent.
  Result<std::size_t, Stop> snap_nodes(const std::optional<std::string>& prefix) {
    std::size_t sent = 0;
    for (const auto& [id, node] : topology_.nodes()) {
      if (!node_matches(node, prefix)) continue;
      for (auto direction : {CompassDirection::North, CompassDirection::South}) {
        auto r = node.to_node.send(FromTopologyIPCMessage(FromTopologyIPCMessage::SnapLSDB{direction}));
        // The first failure returns, and requests already sent are not withdrawn.
        if (!r.ok()) return err(ce::without_message(r.error()));
        ++sent;
      }
    }
    return sent;
  }

  // ---- nodes ----------------------------------------------------------------

  Step node_event(TopologyNode& node) {
    logger_.debug("reading node {}", node.name);
    return read_one(node.id.into_token(), node.from_node,
                    [&](FromNodeIPCMessage message) { return from_node(node, std::move(message)); });
  }

  Step from_node(const TopologyNode& node, FromNodeIPCMessage message) {
    // Node2Topology messages are ignored, and any message other than an LSDBSnap is fatal.
    if (message.is<rift_foundation::ipc::Node2Topology>()) return std::nullopt;
    auto* snap = message.get<FromNodeIPCMessage::LSDBSnap>();
    if (!snap) {
      logger_.crit("unknown message {}", message);
      rt::fatal(fmt::format("unknown message {}", message));
    }
    logger_.debug("rcvd SnapLSDB from node");
    collection_.emplace_back(node.systemid, snap->direction, std::move(snap->keys));
    // The collection is sent once at least the expected count has arrived. Without a pending dump,
    // the answer just stays in collection_. Dumps asked for from the console also go to the
    // runner's channel.
    if (snaplenexpected_ && *snaplenexpected_ <= collection_.size()) return send_collection();
    return std::nullopt;
  }

  Step send_collection() {
    // The collection is moved out, so it is reassigned and its room reserved again below. On a
    // failed send, the pending state is left as it was and the stop is returned.
    auto sent = link_.main_tx.send(FromTopologyIPCMessage(FromTopologyIPCMessage::LSDBSnap{std::move(collection_)}));
    if (!sent.ok()) return ce::without_message(sent.error());
    collection_ = {};
    collection_.reserve(COLLECTION_ROOM);
    snaplenexpected_.reset();
    return std::nullopt;
  }

  using CompassDirection = rift_foundation::ties::CompassDirection;

  Topology& topology_;
  // A reference to the topology's logger.
  const Logger& logger_;
  rt::Poll& poll_;
  RunnerLink link_;
  Output& out_;
  // Zero until set_up draws the real tokens.
  Token console_token_{0};
  Token client_token_{0};
  // Empty until set_up creates the channel.
  std::optional<rt::Receiver<CLICommand>> cli_rx_;
  // The stop pipe's writing end, held for the Loop's lifetime.
  std::optional<rt::OwnedFd> console_stop_;
  // One entry per node answer: the sender's systemid, the direction asked, and its TIE keys.
  std::vector<std::tuple<uint64_t, CompassDirection, std::vector<rift_foundation::ties::TIEKeyWithLifetime>>>
      collection_;
  // The number of answers awaited; empty when no dump is pending.
  std::optional<std::size_t> snaplenexpected_;
};

}  // namespace

Result<void, std::string> Topology::run(const SpawnNode& spawn, RunnerLink link, const RunConsole& console,
                                        Output& out) {
  // The poll is created before any node starts, so a failure here starts none.
  auto poll = rt::Poll::create();
  if (!poll.ok()) return err("cannot create the topology's poll: " + poll.error().to_string());
  if (auto started = start_nodes(spawn); !started.ok()) return started;

  Step result;
  {
    // The console thread, joined after the loop has let go of its channel.
    rift_node::ThreadScope scope;
    // The loop is declared after the scope, so it is destroyed first. That releases the console's
    // channel and stop pipe before the scope joins the console thread.
    Loop loop(*this, *poll, std::move(link), out);
    result = loop.serve(scope, console);
  }
  logger_.info("topology quitting and joining nodes");
  std::vector<std::string> failures;
  auto exits = stop_and_join(std::views::values(nodes_));
  // The line comes from how many nodes failed out of all of them.
  const auto running_out = running_out_line(exits.failed, nodes_.size());
  // A loop that ended because a node did, in a run that ran out, only
  // follows from what the last line names.
  const bool loop_failed = !is_normal_exit(result);
  // A loop failure is listed only when no running-out line will explain it.
  if (loop_failed && !running_out) failures.push_back("topology loop ended with " + result->debug());
  for (std::string& exit : exits.reported) failures.push_back(std::move(exit));
  if (running_out) failures.push_back(*running_out);
  nodes_.clear();
  if (loop_failed)
    logger_.log(running_out ? rt::Level::Info : rt::Level::Error, "{}", result->debug());
  if (failures.empty()) return {};
  // All failures are returned as one text, one per line.
  return err(fmt::format("{}", fmt::join(failures, "\n")));
}

}  // namespace rift::topology
