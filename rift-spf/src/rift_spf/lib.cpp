/*
 * Builds the SPF thread's parts and runs its event loop. create makes the machine's own channel, a
 * poll and a timer, and gives the machine the sending half of that channel and the RIB channel's
 * sender. run draws a token for each source and timer tag, registers every channel with the poll,
 * starts the machine, and sends each poll event by its token to that source's handler until one
 * handler ends the run. Handlers turn node, LSDB, RIB and timer input into machine feeds, while
 * the machine's requests come back on its channel as hold-down arms, cancels or the SPFUp sent to
 * the LSDB. After NormalExit the thread tells the node it is idle and keeps serving the LSDB and
 * RIB until the node's quit.
 */
#include "rift_spf/lib.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/subsystem.hpp"

namespace rift_spf {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::err;
using rift_foundation::Result;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using rift_foundation::miochannelread::recv_on_token;
using rift_foundation::runtime::fatal;
namespace ce = rift_foundation::component_error;
namespace ipc = rift_foundation::ipc;
namespace redispublisher = rift_foundation::models::redispublisher;
namespace runtime = rift_foundation::runtime;

// The 50 ms hold-down must be at least one 20 ms tick of the timer that runs it.
static_assert(fsm::SPF_FSM::holddown_duration() >= fsm::SPF_TIMERS_RES);
static_assert(rift_foundation::SubSystem<SPF>);

namespace {

// The size of the events buffer each poll fills.
constexpr std::size_t EVENTS = 10;
// Slot count and capacity of the timer, as passed in its Options.
constexpr std::size_t TIMER_SLOTS = 5;
constexpr std::size_t TIMER_CAPACITY = 10;
// The ties debug log lists at most this many changed TIEs per message.
constexpr std::size_t LOGGED_TIES = 5;

}  // namespace

Result<SPF, SPFError> SPF::create(const runtime::Logger& log, Options options, NodeChannel node, LSDBChannel lsdb,
                                  RIBChannel rib) {
  // Each resource is checked as soon as it is created, and any failure returns before the machine
  // or the SPF is built.
  auto fsm_channel = runtime::channel<FromSPF_FSMMessage>();
  if (!fsm_channel.ok()) return err(SPFError(std::move(fsm_channel).error()));
  auto poll = runtime::Poll::create();
  if (!poll.ok()) return err(SPFError(std::move(poll).error()));
  auto timer = Timer::create(Timer::Options{fsm::SPF_TIMERS_RES, TIMER_SLOTS, TIMER_CAPACITY, {}});
  if (!timer.ok()) return err(SPFError(std::move(timer).error()));
  // The machine keeps the sending half of its own channel, and the receiving half goes to the SPF,
  // which polls it under fsm_token_.
  auto [fsm_tx, fsm_rx] = std::move(fsm_channel).value();
  auto machine = std::make_unique<fsm::SPF_FSM>(log, options.name, options.own_system_id, std::move(fsm_tx), rib.tx(),
                                                options.suppress_own_next_hop);
  return SPF(log, std::move(options), std::move(node), std::move(lsdb), std::move(rib), std::move(fsm_rx),
             std::move(machine), std::move(poll).value(), std::move(timer).value());
}

SPF::SPF(const runtime::Logger& log, Options options, NodeChannel node, LSDBChannel lsdb, RIBChannel rib,
         runtime::Receiver<FromSPF_FSMMessage> fsm_rx, std::unique_ptr<fsm::SPF_FSM> machine, runtime::Poll poll,
         Timer timer)
    : log_(log),
      messaging_log_(log.child("extensive", "messaging")),
      ties_log_(log.child("extensive", "ties")),
      fsm_(std::move(machine)),
      node_(std::move(node)),
      lsdb_(std::move(lsdb)),
      rib_(std::move(rib)),
      fsm_rx_(std::move(fsm_rx)),
      poll_(std::move(poll)),
      timer_(std::move(timer)),
      name_(std::move(options.name)),
      redis_(std::move(options.redis)),
      stats_prefix_(options.stats_prefix ? std::move(*options.stats_prefix)
                                         : redispublisher::redis_statistics_prefix()),
      shared_stats_(options.shared_stats ? std::move(options.shared_stats)
                                         : std::make_shared<SharedSPFStatistics>()),
      dump_stats_on_quit_(options.dump_stats_on_quit) {}

SPFError SPF::run() && {
  // Five of these tokens are poll registrations. holddown_tag_ and statistics_tag_ are only tags
  // the timer returns from poll.
  for (Token* t : {&timer_token_, &node_token_, &lsdb_token_, &rib_token_, &fsm_token_, &holddown_tag_,
                   &statistics_tag_}) {
    *t = UniqueSystemID::next().into_token();
  }

  // Only logs the channel name. The publishing itself happens in publish_statistics.
  if (redis_) {
    const auto channel = redispublisher::statistics_redis_channel<SPFStatisticsMap>(stats_prefix_);
    log_.child("extensive", "redis").debug("SPF statistics publishing on {}", channel);
  }

  if (auto r = poll_.register_(timer_, timer_token_, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    return ce::CannotMIORegister{std::move(r).error()};
  }
  // The first statistics tick comes 10 ms after startup, and publish_statistics re-arms every
  // later one.
  if (!timer_.set_timeout(SPF_FIRST_STATISTICS, statistics_tag_).ok()) return ce::TimerError{};

  // Shared by the four channels, and the first registration that fails ends run before the machine
  // is started.
  auto register_channel = [this](auto& rx, const std::string& sender, Token token) -> std::optional<SPFError> {
    messaging_log_.debug("registering {} on {}", sender, token);
    if (auto r = poll_.register_(rx, token, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
      return SPFError(ce::CannotMIORegister{std::move(r).error()});
    }
    return std::nullopt;
  };
  if (auto e = register_channel(node_.rx(), node_.rxname(), node_token_)) return std::move(*e);
  if (auto e = register_channel(lsdb_.rx(), lsdb_.rxname(), lsdb_token_)) return std::move(*e);
  if (auto e = register_channel(rib_.rx(), rib_.rxname(), rib_token_)) return std::move(*e);
  if (auto e = register_channel(fsm_rx_, std::string(FromSPF_FSMMessage::name()), fsm_token_)) return std::move(*e);

  // The machine starts only after every channel is registered, so anything it sends on its own
  // channel is picked up by the loop.
  if (auto r = fsm_->start(); !r.ok()) return ce::StartupError{"FSM startup failed " + r.error().to_string()};

  SPFError result = ce::NormalExit{};
  if (auto failure = loop()) result = std::move(*failure);

  // NormalExit comes only from on_node after the node's MoveToIdle. Any other result is logged as
  // the run's failure.
  if (result.kind() == SPFError::NormalExit) {
    log_.debug("normal exit: idling until receiving quit");
    if (auto sent = node_.tx().send(ipc::Idle2Node{}); !sent.ok()) {
      result = std::move(sent).error();
    } else {
      // While idle, LSDB and RIB messages are still drained through these handlers until the
      // node's quit arrives.
      rift_foundation::miochannelread::IdleHandlers handlers{{lsdb_token_, lsdb_}, {rib_token_, rib_}};
      result = rift_foundation::miochannelread::idle_until_quit<FromSPFIPCMessage>(log_, poll_, node_token_,
                                                                                    node_.rx(), handlers);
    }
  } else {
    log_.error("finished with {}", result.debug());
  }

  // Printed for both normal and failed runs.
  if (dump_stats_on_quit_) {
    std::string text = fmt::format("SPF Stats for {}\n{}\n", name_, fsm_->statistics());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  log_.debug("normal quit {}", result.debug());
  return result;
}

// Never returns nullopt. A failed poll or an unknown token is fatal, and the first handler that
// returns an error ends the loop, leaving the rest of that batch unhandled.
std::optional<SPFError> SPF::loop() {
  runtime::Events events(EVENTS);
  for (;;) {
    if (auto r = poll_.poll(events); !r.ok()) fatal("SPF poll failed: " + r.error().to_string());
    for (const auto& event : events) {
      std::optional<SPFError> end;
      if (event.token == timer_token_) {
        end = on_timer();
      } else if (event.token == fsm_token_) {
        end = on_fsm();
      } else if (event.token == rib_token_) {
        end = on_rib();
      } else if (event.token == node_token_) {
        end = on_node();
      } else if (event.token == lsdb_token_) {
        end = on_lsdb();
      } else {
        fatal(fmt::format("SPF: unexpected token {}", event.token));
      }
      if (end) return end;
    }
  }
}

std::optional<SPFError> SPF::on_timer() {
  // Drains every expired tag. Clearing the hold-down record before the tick stops a later
  // cancel_holddown from cancelling a timeout that has already fired.
  while (auto tag = timer_.poll()) {
    if (*tag == holddown_tag_) {
      cancel_holddown();
      if (auto r = fsm_->short_timer_tick(); !r.ok()) return fsm_failed(r.error());
    } else if (*tag == statistics_tag_) {
      if (auto end = publish_statistics()) return end;
    }
  }
  return std::nullopt;
}

std::optional<SPFError> SPF::on_fsm() {
  auto read = recv_on_token<FromSPFIPCMessage>(log_, fsm_token_, fsm_rx_, poll_);
  if (read.message) {
    auto& message = read.message->value;
    if (auto* start = std::get_if<FromSPF_FSMMessage::StartShortTimer>(&message)) {
      // A new StartShortTimer replaces any running hold-down, so at most one is armed at a time.
      cancel_holddown();
      auto armed = timer_.set_timeout(start->duration, holddown_tag_);
      if (!armed.ok()) return SPFError(ce::TimerError{});
      holddown_timeout_ = *armed;
    } else if (std::holds_alternative<FromSPF_FSMMessage::StopShortTimer>(message)) {
      cancel_holddown();
    } else if (auto sent = lsdb_.tx().send(FromSPFIPCMessage::SPFUp{}); !sent.ok()) {
      return SPFError(std::move(sent).error());
    }
  }
  // A read error ends the run even if a message was also handled.
  return std::move(read.error);
}

std::optional<SPFError> SPF::on_node() {
  auto read = recv_on_token<FromSPFIPCMessage>(log_, node_token_, node_.rx(), poll_, node_.txname());
  if (read.message) {
    // Only MoveToIdle is accepted from the node. Any other message is logged and dropped, and the
    // run goes on.
    if (!read.message->is<ipc::MoveToIdle>()) {
      log_.crit("unexpected message {} from node dropped", *read.message);
      return std::move(read.error);
    }
    messaging_log_.debug("received MoveToIdle from node");
    if (auto r = fsm_->stop(); !r.ok()) return SPFError(ce::FSMError{fsm_->name(), r.error().to_string()});
    // Stopping the machine turns into the NormalExit that sends run into its idle phase.
    return SPFError(ce::NormalExit{});
  }
  return std::move(read.error);
}

std::optional<SPFError> SPF::on_lsdb() {
  auto read = recv_on_token<FromSPFIPCMessage>(log_, lsdb_token_, lsdb_.rx(), poll_, lsdb_.txname());
  if (read.message) {
    auto* client = read.message->get<ipc::LSDB2Client>();
    Result<void, fsm::FSMError> fed;
    if (auto* changed = client ? client->get<ipc::LSDB2Client::TIEsChanged>() : nullptr) {
      messaging_log_.debug("{} tie change(s) from node", changed->ties.size());
      if (ties_log_.enabled(runtime::Level::Debug)) {
        std::string listed;
        // With 8 changed TIEs, only the first 5 are listed, comma separated.
        for (std::size_t i = 0; i < std::min(LOGGED_TIES, changed->ties.size()); ++i) {
          listed += fmt::format("{}{}", i == 0 ? "" : ", ", changed->ties[i].to_string());
        }
        ties_log_.debug("[{}]", listed);
      }
      // The TIE list is moved into the machine, which indexes each TIE and may start an SPF run.
      fed = fsm_->process_lsdb_tie_changes(std::move(changed->ties));
    } else if (client && client->is<ipc::LSDB2Client::TIEsEOF>()) {
      messaging_log_.debug("received EOF from lsdb");
      fed = fsm_->lsdb_eof();
    } else {
      log_.crit("unexpected message {} from lsdb dropped", *read.message);
    }
    if (!fed.ok()) return fsm_failed(fed.error());
  }
  return std::move(read.error);
}

std::optional<SPFError> SPF::on_rib() {
  auto read = recv_on_token<FromSPFIPCMessage>(log_, rib_token_, rib_.rx(), poll_, rib_.txname());
  if (read.message) {
    // Only RIBUp is fed to the machine. Other RIB messages are logged and dropped.
    if (!read.message->is<FromRIBIPCMessage::RIBUp>()) {
      log_.crit("unexpected message {} from rib dropped", *read.message);
    } else if (auto r = fsm_->rib_up(); !r.ok()) {
      return fsm_failed(r.error());
    }
  }
  return std::move(read.error);
}

std::optional<SPFError> SPF::publish_statistics() {
  // Without Redis this returns before re-arming, so after the first tick no statistics tick comes
  // again.
  if (!redis_) return std::nullopt;
  // The node's writer thread makes the round trips: SPF never waits for Redis.
  auto snapshot = fsm_->statistics();
  // The statistics are published and shared only when they changed. The snapshot is copied into
  // last_published_stats_ before it is moved into the shared record.
  if (snapshot != last_published_stats_) {
    redispublisher::post_statistics_now(*redis_, snapshot, stats_prefix_, log_, name_);
    last_published_stats_ = snapshot;
    shared_stats_->try_write([&](SPFStatisticsMap& shared) { shared = std::move(snapshot); });
  }
  // Re-armed every 1.1 s while Redis is set.
  if (!timer_.set_timeout(SPF_STATISTICS_INTERVAL, statistics_tag_).ok())
    return SPFError(ce::TimerError{});
  return std::nullopt;
}

SPFError SPF::fsm_failed(const fsm::FSMError& error) {
  log_.crit("{}", error);
  // If stopping also fails, the stop error is reported in place of the original failure, which was
  // still logged above.
  if (auto r = fsm_->stop(); !r.ok()) return ce::FSMError{fsm_->name(), r.error().to_string()};
  return ce::FSMError{fsm_->name(), error.to_string()};
}

void SPF::cancel_holddown() {
  // Also clears the record when nothing is armed, so a second call does nothing.
  if (holddown_timeout_) timer_.cancel_timeout(*holddown_timeout_);
  holddown_timeout_.reset();
}

}  // namespace rift_spf
