/*
 * Runs the flood-reduction thread as one poll loop over four sources: the hold-down timer, the
 * machine's own message channel, the node's channel and the LSDB's channel. create gives the
 * machine the sending end of a fresh channel and keeps the receiving end, so what the machine asks
 * for (a hold-down, the LSDB request) comes back through the loop and is not done inside machine
 * calls. run registers the sources, starts the machine and loops until a handler returns a value.
 * After a MoveToIdle it tells the node it is idle and waits for Quit.
 */
#include "rift_fre/lib.hpp"

#include <cstdio>
#include <utility>

#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/subsystem.hpp"

namespace rift_fre {

using rift_foundation::err;
using rift_foundation::Result;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using rift_foundation::miochannelread::recv_on_token;
using rift_foundation::runtime::fatal;
using rift_foundation::runtime::Level;
namespace ce = rift_foundation::component_error;
namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace ties = rift_foundation::ties;

// The hold-down the machine requests must be no shorter than the resolution the timer is created
// with in create.
static_assert(fsm::FRE_FSM::holddown_duration() >= fsm::FRE_TIMERS_RES);
// Compile-time check that FRE satisfies the SubSystem concept.
static_assert(rift_foundation::SubSystem<FRE>);

namespace {

// Capacity of the events buffer that loop reuses for every poll call.
constexpr std::size_t EVENTS = 10;
// Slot count and capacity of the hold-down timer, passed with the timer resolution to
// Timer::Options in create.
constexpr std::size_t TIMER_SLOTS = 5;
constexpr std::size_t TIMER_CAPACITY = 10;

}  // namespace

// Order matters: South node TIEs first, then North; the threaded test compares the entries in this
// order.
ties::TIEFilter flood_election_filter() {
  return ties::TIEFilter({ties::TIEFilterEntry{ties::NODETIE, ties::CompassDirection::South},
                          ties::TIEFilterEntry{ties::NODETIE, ties::CompassDirection::North}});
}

// Creates the machine channel, the poll and the timer in that order, and returns the first failure
// wrapped in FREError before any machine exists. The machine gets the channel's sending end and
// its own child logger; the receiving end goes to the FRE, where run registers it under
// fsm_token_.
Result<FRE, FREError> FRE::create(const runtime::Logger& log, std::string name, uint64_t own_systemid,
                                  SharedFloodReduction flood_reduction, runtime::Sender<FromFREIPCMessage> to_node,
                                  runtime::Receiver<FromNodeIPCMessage> from_node,
                                  runtime::Sender<FromFREIPCMessage> to_lsdb,
                                  runtime::Receiver<FromLSDBIPCMessage> from_lsdb, bool dump_statistics) {
  auto fsm_log = log.child("extensive", "fsm");
  auto fsm_channel = runtime::channel<FromFRE_FSMMessage>();
  if (!fsm_channel.ok()) return err(FREError(std::move(fsm_channel).error()));
  auto poll = runtime::Poll::create();
  if (!poll.ok()) return err(FREError(std::move(poll).error()));
  auto timer = Timer::create(Timer::Options{fsm::FRE_TIMERS_RES, TIMER_SLOTS, TIMER_CAPACITY, {}});
  if (!timer.ok()) return err(FREError(std::move(timer).error()));
  auto [fsm_tx, fsm_rx] = std::move(fsm_channel).value();
  fsm::FRE_FSM machine(fsm_log, name, own_systemid, std::move(fsm_tx), std::move(flood_reduction));
  return FRE(log, std::move(name), NodeLink(std::move(to_node), std::move(from_node)),
             LSDBLink(std::move(to_lsdb), std::move(from_lsdb)), std::move(machine), std::move(fsm_rx),
             std::move(poll).value(), std::move(timer).value(), dump_statistics);
}

// holddown_payload_ takes a fresh id so on_timeout can tell this FRE's hold-down timeouts from any
// other payload.
FRE::FRE(runtime::Logger log, std::string name, NodeLink node, LSDBLink lsdb,
         fsm::FRE_FSM machine, runtime::Receiver<FromFRE_FSMMessage> from_fsm, runtime::Poll poll, Timer timer,
         bool dump_statistics)
    : log_(std::move(log)),
      name_(std::move(name)),
      node_(std::move(node)),
      lsdb_(std::move(lsdb)),
      machine_(std::move(machine)),
      from_fsm_(std::move(from_fsm)),
      poll_(std::move(poll)),
      timer_(std::move(timer)),
      dump_statistics_(dump_statistics),
      holddown_payload_(UniqueSystemID::next()) {}

// Consumes the FRE. Each token is drawn fresh so every source is distinct in loop's dispatch. The
// machine starts only after all four sources are registered, so the poll sees the first message it
// sends (ReadyToSync in the tests).
FREError FRE::run() && {
  timer_token_ = UniqueSystemID::next().into_token();
  node_token_ = UniqueSystemID::next().into_token();
  lsdb_token_ = UniqueSystemID::next().into_token();
  fsm_token_ = UniqueSystemID::next().into_token();

  if (auto r = poll_.register_(timer_, timer_token_, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    return ce::CannotMIORegister{std::move(r).error()};
  }
  // A failed channel registration skips the ones after it and maps to CannotMIORegister.
  auto r = poll_.register_(node_.rx(), node_token_, CHANNEL_INTEREST, CHANNEL_OPT);
  if (r.ok()) r = poll_.register_(lsdb_.rx(), lsdb_token_, CHANNEL_INTEREST, CHANNEL_OPT);
  if (r.ok()) r = poll_.register_(from_fsm_, fsm_token_, CHANNEL_INTEREST, CHANNEL_OPT);
  if (!r.ok()) return ce::CannotMIORegister{std::move(r).error()};
  if (auto r = machine_.start(); !r.ok()) {
    return ce::StartupError{fmt::format("FSM startup failed {}", r.error())};
  }

  // loop returns only when a handler ends the run; on_node ends it with NormalExit on MoveToIdle,
  // and that value decides whether to idle.
  FREError result = ce::NormalExit{};
  if (auto failure = loop()) result = std::move(*failure);

  // Only the MoveToIdle path idles: the node is told Idle2Node, then idle_until_quit waits for
  // Quit on the node channel while the LSDB handler keeps that channel drained, with the machine
  // already stopped. Any other result is logged and returned without waiting for Quit.
  if (result.kind() == FREError::NormalExit) {
    log_.debug("normal exit: idling until receiving quit");
    if (auto sent = node_.tx().send(ipc::Idle2Node{}); !sent.ok()) {
      result = std::move(sent).error();
    } else {
      rift_foundation::miochannelread::IdleHandlers handlers{{lsdb_token_, lsdb_}};
      result = rift_foundation::miochannelread::idle_until_quit<FromFREIPCMessage>(log_, poll_, node_token_,
                                                                                    node_.rx(), handlers);
    }
  } else {
    log_.error("finished with {}", result.debug());
  }

  // Printed whatever ended the run, channel errors included, and flushed before run returns.
  if (dump_statistics_) {
    std::string text = "FRE stats for " + name_ + "\n" + machine_.stats().pretty() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return result;
}

// Dispatches each ready event by its token. The first handler that returns a value ends the loop
// at once, and the rest of that batch goes unhandled. A failed poll or an unknown token is fatal
// and is not returned.
std::optional<FREError> FRE::loop() {
  runtime::Events events(EVENTS);
  for (;;) {
    if (auto r = poll_.poll(events); !r.ok()) fatal("FRE poll failed: " + r.error().to_string());
    for (const auto& event : events) {
      std::optional<FREError> end;
      if (event.token == timer_token_) {
        end = on_timer();
      } else if (event.token == fsm_token_) {
        end = on_fsm_channel();
      } else if (event.token == node_token_) {
        end = on_node();
      } else if (event.token == lsdb_token_) {
        end = on_lsdb();
      } else {
        fatal(fmt::format("FRE: unexpected token {}", event.token));
      }
      if (end) return end;
    }
  }
}

std::optional<FREError> FRE::on_timer() {
  // Drains every expired timeout in one wake-up and stops at the first one that ends the run.
  while (auto payload = timer_.poll()) {
    if (auto end = on_timeout(*payload)) return end;
  }
  return std::nullopt;
}

std::optional<FREError> FRE::on_timeout(UniqueSystemID payload) {
  // A foreign payload is ignored and leaves the armed hold-down in place. For our own, the stored
  // handle is cleared before the tick, so a later StartShortTimer does not cancel a timeout that
  // has already fired.
  if (payload != holddown_payload_) return std::nullopt;
  cancel_holddown();
  // A failed tick ends the run with FSMError; unlike fsm_failed, this path does not stop the
  // machine.
  if (auto r = machine_.short_timer_tick(); !r.ok()) {
    return FREError(ce::FSMError{machine_.name(), r.error().to_string()});
  }
  return std::nullopt;
}

std::optional<FREError> FRE::on_fsm_channel() {
  // A received message is handled first, and if it ends the run, its error wins. Otherwise the
  // read's own error is returned; a closed channel ends the run this way (ChannelRecvError in the
  // threaded test).
  auto read = recv_on_token<FromFREIPCMessage>(log_, fsm_token_, from_fsm_, poll_);
  if (read.message) {
    if (auto end = on_fsm_message(std::move(*read.message))) return end;
  }
  return std::move(read.error);
}

std::optional<FREError> FRE::on_fsm_message(FromFRE_FSMMessage message) {
  // StartShortTimer replaces any armed hold-down, so at most one is armed. A failed arm leaves
  // none armed and ends the run with TimerError.
  if (const auto* start = message.get<FromFRE_FSMMessage::StartShortTimer>()) {
    cancel_holddown();
    auto armed = timer_.set_timeout(start->duration, holddown_payload_);
    if (!armed.ok()) return FREError(ce::TimerError{});
    holddown_ = *armed;
  } else if (message.is<FromFRE_FSMMessage::StopShortTimer>()) {
    cancel_holddown();
  } else {
    // Every other message (ReadyToSync in the tests) asks the LSDB for node TIEs. A failed send,
    // for example once the LSDB receiver is gone, ends the run with SendError.
    if (auto sent = lsdb_.tx().send(FromFREIPCMessage::FloodElectionUp{flood_election_filter()}); !sent.ok()) {
      return FREError(std::move(sent).error());
    }
  }
  return std::nullopt;
}

std::optional<FREError> FRE::on_node() {
  auto read = recv_on_token<FromFREIPCMessage>(log_, node_token_, node_.rx(), poll_, node_.txname());
  if (read.message) {
    // MoveToIdle is the only message the node may send while the loop runs; anything else is
    // fatal.
    if (!read.message->is<FromNodeIPCMessage::MoveToIdle>()) {
      log_.crit("unexpected message {} from node", *read.message);
      fatal(fmt::format("unexpected message {} from node", *read.message));
    }
    log_.debug("received Move to Idle from node");
    // The hold-down is cancelled before the machine stops, so no tick can reach a stopped machine.
    // The NormalExit then takes run into its idle phase.
    cancel_holddown();
    stop_machine();
    return FREError(ce::NormalExit{});
  }
  return std::move(read.error);
}

std::optional<FREError> FRE::on_lsdb() {
  auto read = recv_on_token<FromFREIPCMessage>(log_, lsdb_token_, lsdb_.rx(), poll_, lsdb_.txname());
  if (read.message) {
    // The LSDB may send only LSDB2Client messages; anything else is fatal.
    auto* client = read.message->get<ipc::LSDB2Client>();
    if (!client) fatal(fmt::format("unexpected message {} from lsdb", *read.message));
    // The expiry branch leaves this as constructed, and the threaded expiry test shows that path
    // does not end the run.
    Result<void, fsm::FSMError> fed;
    if (auto* changed = client->get<ipc::LSDB2Client::TIEsChanged>()) {
      log_.debug("{} tie change(s) from node", changed->ties.size());
      fed = machine_.process_lsdb_tie_changes(std::move(changed->ties));
    } else if (client->is<ipc::LSDB2Client::TIEsEOF>()) {
      log_.debug("received EOF from lsdb");
      fed = machine_.lsdb_eof();
    } else {
      // The machine has no use for expiries: its index keeps every node TIE.
      log_.warn("dropped {} expired tie(s) from lsdb",
                client->get<ipc::LSDB2Client::TIEsExpired>()->ties.size());
    }
    if (!fed.ok()) return fsm_failed(fed.error());
  }
  return std::move(read.error);
}

// Order: log, cancel the hold-down, stop the machine (fatal if that fails), then report FSMError
// with the machine's name.
FREError FRE::fsm_failed(const fsm::FSMError& error) {
  log_.crit("{}", error);
  cancel_holddown();
  stop_machine();
  return ce::FSMError{machine_.name(), error.to_string()};
}

void FRE::cancel_holddown() {
  // With no hold-down armed, the timer is not touched, so repeated calls change nothing.
  if (holddown_) timer_.cancel_timeout(*holddown_);
  holddown_.reset();
}

void FRE::stop_machine() {
  // A machine that cannot stop is fatal, so callers never see a failure from this.
  if (auto r = machine_.stop(); !r.ok()) fatal("cannot stop FSM " + r.error().to_string());
}

}  // namespace rift_fre
