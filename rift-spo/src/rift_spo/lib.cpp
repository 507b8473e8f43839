/*
 * Runs the south prefix origination machine on its own poll loop. create builds the channel from
 * the machine back to its loop, plus the poll and the timer. run gives each index a local token,
 * registers the timer and the four receivers, starts the machine, then dispatches readiness events
 * by token. Messages from the node, ZTP and LSDB become machine events. The machine's own messages
 * arm or cancel the single hold-down timeout, whose handle is shared by on_fsm_channel, on_timer
 * and cancel_holddown, or announce the thread to the LSDB.
 */
#include "rift_spo/lib.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/subsystem.hpp"

namespace rift_spo {

namespace ce = rift_foundation::component_error;
namespace ipc = rift_foundation::ipc;
namespace redispublisher = rift_foundation::models::redispublisher;
namespace runtime = rift_foundation::runtime;
namespace ties = rift_foundation::ties;
using rift_foundation::err;
using rift_foundation::ipc::TraceDetail;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using rift_foundation::miochannelread::recv_on_token;
using rift_foundation::models::encoding::TIETypeType;
using rift_foundation::models::statistics::SPOStatistics;
using rift_foundation::runtime::fatal;
using Idx = SPOSubSystemsTokensIndex;

// The hold-down is armed on a timer built with SPO_TIMERS_RES, so it must be at least one tick of
// that resolution.
static_assert(fsm::SPO_FSM::holddown_duration() >= SPO_TIMERS_RES);
static_assert(rift_foundation::SubSystem<SPO>);

namespace {

// The most readiness events one poll call fills in.
constexpr std::size_t POLL_EVENTS = 10;
// These two go into the timer's options together with the resolution.
constexpr std::size_t TIMER_SLOTS = 5;
constexpr std::size_t TIMER_CAPACITY = 10;

}  // namespace

// Built once on the first call, which C++ makes thread-safe for a function-local static. Each run
// draws its tokens from this one generator, and failing to build it is fatal.
const LocalIDGenerator& SPOLocalTokens() {
  static const LocalIDGenerator generator = [] {
    auto g = LocalIDGenerator::create(1, 4097, true, "SPOLocalTokens");
    if (!g) fatal("cannot create local SPO token generator");
    return *g;
  }();
  return generator;
}

// SPOUp hands this filter to the LSDB. It covers South node and prefix TIEs and North node, prefix
// and PGPrefix TIEs, the kinds the machine indexes.
ties::TIEFilter spo_tie_filter() {
  using ties::CompassDirection;
  return ties::TIEFilter({{TIETypeType::NODETIETYPE, CompassDirection::South},
                          {TIETypeType::PREFIXTIETYPE, CompassDirection::South},
                          {TIETypeType::NODETIETYPE, CompassDirection::North},
                          {TIETypeType::PREFIXTIETYPE, CompassDirection::North},
                          {TIETypeType::PGPREFIXTIETYPE, CompassDirection::North}});
}

// The channel, poll and timer are created in that order, and the first failure is returned before
// any machine exists. The machine keeps the channel's sender and an LSDB sender, while the SPO
// keeps the receiver and polls it.
rift_foundation::Result<SPO, SPO::Error> SPO::create(const Logger& log, uint64_t own_system_id, Options options,
                                                     NodeChannel node, LSDBChannel lsdb, ZTPChannel ztp) {
  auto fsm_channel = runtime::channel<FromSPO_FSMMessage>();
  if (!fsm_channel.ok()) return err(Error(std::move(fsm_channel).error()));
  auto poll = runtime::Poll::create();
  if (!poll.ok()) return err(Error(std::move(poll).error()));
  auto timer = Timer::create(Timer::Options{SPO_TIMERS_RES, TIMER_SLOTS, TIMER_CAPACITY, {}});
  if (!timer.ok()) return err(Error(std::move(timer).error()));
  auto [fsm_tx, fsm_rx] = std::move(fsm_channel).value();
  fsm::SPO_FSM machine(log, options.name, own_system_id, options.level, std::move(fsm_tx), lsdb.tx());
  return SPO(log, std::move(options), std::move(node), std::move(lsdb), std::move(ztp),
             std::move(machine), std::move(fsm_rx), std::move(poll).value(), std::move(timer).value());
}

SPO::SPO(const Logger& log, Options options, NodeChannel node, LSDBChannel lsdb,
         ZTPChannel ztp, fsm::SPO_FSM machine, runtime::Receiver<FromSPO_FSMMessage> fsm_rx, runtime::Poll poll,
         Timer timer)
    : log_(log),
      messaging_log_(log.child("extensive", TraceDetail::Messaging)),
      ties_log_(log.child("extensive", TraceDetail::Ties)),
      name_(std::move(options.name)),
      node_(std::move(node)),
      lsdb_(std::move(lsdb)),
      ztp_(std::move(ztp)),
      fsm_(std::move(machine)),
      fsm_rx_(std::move(fsm_rx)),
      poll_(std::move(poll)),
      timer_(std::move(timer)),
      redis_(std::move(options.redis)),
      stats_prefix_(options.redis_prefix ? std::move(*options.redis_prefix)
                                         : redispublisher::redis_statistics_prefix()),
      dump_stats_on_quit_(options.dump_stats_on_quit) {}

// Consumes the SPO. Tokens are drawn first because every registration and timeout below uses them,
// and running out of tokens is fatal.
SPO::Error SPO::run() && {
  for (auto& token : tokens_) {
    auto id = SPOLocalTokens().next();
    if (!id) fatal("cannot create SPO local token");
    token = id->into_token();
  }

  // This only logs the channel name; nothing is published until the statistics timeout fires.
  if (redis_) {
    const auto channel = redispublisher::statistics_redis_channel<SPOStatistics>(stats_prefix_);
    log_.child("extensive", TraceDetail::Redis).debug("SPO statistics publishing on {}", channel);
  }

  if (auto r = poll_.register_(timer_, tokens_[Idx::Timers], CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    return ce::CannotMIORegister{std::move(r).error()};
  }
  // Arms the first statistics publication, which publish_statistics then re-arms.
  if (!timer_.set_timeout(SPO_FIRST_STATISTICS, tokens_[Idx::Statistics]).ok()) return ce::TimerError{};

  // Returns nullopt on success, so each caller below stops at the first failed registration.
  auto register_channel = [this](auto& rx, std::string_view sender, Token token) -> Step {
    messaging_log_.debug("registering {} on {}", sender, token);
    if (auto r = poll_.register_(rx, token, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
      return Error(ce::CannotMIORegister{std::move(r).error()});
    }
    return std::nullopt;
  };
  if (auto e = register_channel(node_.rx(), node_.rxname(), tokens_[Idx::Node])) return std::move(*e);
  if (auto e = register_channel(lsdb_.rx(), lsdb_.rxname(), tokens_[Idx::LSDB])) return std::move(*e);
  if (auto e = register_channel(ztp_.rx(), ztp_.rxname(), tokens_[Idx::ZTP])) return std::move(*e);
  if (auto e = register_channel(fsm_rx_, FromSPO_FSMMessage::name(), tokens_[Idx::FSM])) return std::move(*e);

  // Every receiver is registered before start, so the loop reads whatever start sends on the
  // machine's channel.
  if (auto r = fsm_.start(); !r.ok()) return ce::StartupError{"FSM startup failed " + r.error().to_string()};

  // loop only returns once a handler ends it, so result is always replaced by its Step.
  Error result = ce::NormalExit{};
  if (auto end = loop()) result = std::move(*end);

  // On a normal exit the node is told the thread is idle. LSDB and ZTP traffic is then drained
  // until the node's quit arrives; other outcomes are only logged.
  if (result.kind() == Error::NormalExit) {
    log_.debug("normal exit: idling until receiving quit");
    if (auto sent = node_.tx().send(ipc::Idle2Node{}); !sent.ok()) {
      result = Error(std::move(sent).error());
    } else {
      rift_foundation::miochannelread::IdleHandlers handlers{{tokens_[Idx::LSDB], lsdb_}, {tokens_[Idx::ZTP], ztp_}};
      result = rift_foundation::miochannelread::idle_until_quit<FromSPOIPCMessage>(log_, poll_, tokens_[Idx::Node],
                                                                                    node_.rx(), handlers);
    }
  } else {
    log_.error("finished with {}", result.debug());
  }

  if (dump_stats_on_quit_) {
    fmt::print("SPO stats for {}\n{}\n", name_, fsm_.statistics());
    std::fflush(stdout);
  }
  return result;
}

// Poll failures and unknown tokens are fatal. The first handler that returns a Step ends the loop,
// and the remaining events of that batch are not handled.
SPO::Step SPO::loop() {
  runtime::Events events(POLL_EVENTS);
  for (;;) {
    if (auto r = poll_.poll(events); !r.ok()) fatal("SPO poll failed: " + r.error().to_string());
    for (const auto& event : events) {
      Step end;
      const Token token = event.token;
      if (token == tokens_[Idx::Timers]) {
        end = on_timer();
      } else if (token == tokens_[Idx::FSM]) {
        end = on_fsm_channel();
      } else if (token == tokens_[Idx::Node]) {
        end = on_node();
      } else if (token == tokens_[Idx::ZTP]) {
        end = on_ztp();
      } else if (token == tokens_[Idx::LSDB]) {
        end = on_lsdb();
      } else {
        fatal(fmt::format("SPO: unexpected token {}", token));
      }
      if (end) return end;
    }
  }
}

// Drains every timeout that is due. Calling cancel_holddown before the tick clears the stored
// handle, so a StartShortTimer raised by the tick arms a fresh one. If stopping the machine also
// fails, that error is returned instead of the tick's.
SPO::Step SPO::on_timer() {
  while (auto due = timer_.poll()) {
    if (*due == tokens_[Idx::HoldDown]) {
      cancel_holddown();
      if (auto r = fsm_.short_timer_tick(); !r.ok()) {
        log_.crit("{}", r.error());
        if (auto stopped = stop_machine()) return stopped;
        return Error(ce::FSMError{fsm_.name(), r.error().to_string()});
      }
    } else if (*due == tokens_[Idx::Statistics]) {
      if (auto end = publish_statistics()) return end;
    } else {
      fatal(fmt::format("SPO: unexpected timeout {}", *due));
    }
  }
  return std::nullopt;
}

// Without Redis this returns before re-arming, so the statistics timeout fires only once.
// Otherwise a snapshot is posted only when it differs from the last one posted, e.g. an unchanged
// prefix count posts nothing.
SPO::Step SPO::publish_statistics() {
  if (!redis_) return std::nullopt;
  // The node's writer thread makes the round trips: SPO never waits for Redis.
  auto snapshot = fsm_.statistics();
  if (snapshot != last_published_stats_) {
    redispublisher::post_statistics_now(*redis_, snapshot, stats_prefix_, log_, name_);
    // A failed write counts as published: the same figures are not written
    // again until they change.
    last_published_stats_ = std::move(snapshot);
  }
  if (!timer_.set_timeout(SPO_STATISTICS_INTERVAL, tokens_[Idx::Statistics]).ok())
    return Error(ce::TimerError{});
  return std::nullopt;
}

// StartShortTimer cancels any pending hold-down before arming, so at most one hold-down is
// outstanding. ReadyToSync, the only other alternative, announces the thread to the LSDB with the
// TIE filter. A read error, or none, is returned as the Step.
SPO::Step SPO::on_fsm_channel() {
  auto read = recv_on_token<FromSPOIPCMessage>(messaging_log_, tokens_[Idx::FSM], fsm_rx_, poll_);
  if (read.message) {
    const auto& message = *read.message;
    if (const auto* start = message.get<FromSPO_FSMMessage::StartShortTimer>()) {
      cancel_holddown();
      auto armed = timer_.set_timeout(start->duration, tokens_[Idx::HoldDown]);
      if (!armed.ok()) return Error(ce::TimerError{});
      holddown_timeout_ = *armed;
    } else if (message.is<FromSPO_FSMMessage::StopShortTimer>()) {
      cancel_holddown();
    } else {
      messaging_log_.debug("ready to sync from FSM");
      if (auto sent = lsdb_.tx().send(FromSPOIPCMessage::SPOUp{spo_tie_filter()}); !sent.ok()) {
        return Error(std::move(sent).error());
      }
    }
  }
  return std::move(read.error);
}

// Only MoveToIdle is acted on; any other message is logged and dropped. MoveToIdle stops the
// machine and returns NormalExit, which run answers by going idle.
SPO::Step SPO::on_node() {
  auto read = recv_on_token<FromSPOIPCMessage>(messaging_log_, tokens_[Idx::Node], node_.rx(), poll_, node_.txname());
  if (read.message) {
    if (!read.message->is<ipc::MoveToIdle>()) {
      log_.crit("unexpected message {} from node", *read.message);
    } else {
      messaging_log_.debug("received Move to Idle from node");
      if (auto stopped = stop_machine()) return stopped;
      return Error(ce::NormalExit{});
    }
  }
  return std::move(read.error);
}

// The level ZTP derived, which may be empty, is fed straight to the machine. A machine failure
// stops it and ends the loop.
SPO::Step SPO::on_ztp() {
  auto read = recv_on_token<FromSPOIPCMessage>(messaging_log_, tokens_[Idx::ZTP], ztp_.rx(), poll_, ztp_.txname());
  if (read.message) {
    const auto* client = read.message->get<ipc::ZTP2Client>();
    if (!client) {
      log_.crit("unexpected message {} from ZTP", *read.message);
    } else {
      const auto level = client->get<ipc::ZTP2Client::ZTPOffersLevelsChanged>()->offer.derived_level;
      messaging_log_.debug("rcvd new level from ZTP {}", ipc::to_debug_string(level));
      if (auto r = fsm_.level_changed(level); !r.ok()) {
        log_.crit("{}", r.error());
        return fsm_failed(r.error());
      }
    }
  }
  return std::move(read.error);
}

// The changed TIEs are moved into the machine. Their full debug rendering is built only when the
// TIE log is at debug. EOF becomes lsdb_eof, and any other message is logged and dropped.
SPO::Step SPO::on_lsdb() {
  auto read = recv_on_token<FromSPOIPCMessage>(messaging_log_, tokens_[Idx::LSDB], lsdb_.rx(), poll_, lsdb_.txname());
  if (read.message) {
    auto* client = read.message->get<ipc::LSDB2Client>();
    if (auto* changed = client ? client->get<ipc::LSDB2Client::TIEsChanged>() : nullptr) {
      messaging_log_.debug("{} tie change(s) from node", changed->ties.size());
      if (ties_log_.enabled(runtime::Level::Debug)) {
        ties_log_.debug("{} tie change(s) from node", ipc::to_debug_string(changed->ties));
      }
      if (auto r = fsm_.process_lsdb_tie_changes(std::move(changed->ties)); !r.ok()) {
        log_.crit("{}", r.error());
        return fsm_failed(r.error());
      }
    } else if (client && client->is<ipc::LSDB2Client::TIEsEOF>()) {
      messaging_log_.debug("received EOF from lsdb");
      if (auto r = fsm_.lsdb_eof(); !r.ok()) {
        log_.error("SPO critical error {}", r.error());
        return fsm_failed(r.error());
      }
    } else {
      log_.crit("unexpected message {} from lsdb", *read.message);
    }
  }
  return std::move(read.error);
}

// The stop's own result is discarded so the machine's original error is what is reported.
SPO::Error SPO::fsm_failed(const fsm::FSMError& error) {
  (void)stop_machine();
  return ce::FSMError{fsm_.name(), error.to_string()};
}

// The hold-down is cancelled first so no tick can reach the machine after it has stopped.
SPO::Step SPO::stop_machine() {
  cancel_holddown();
  if (auto r = fsm_.stop(); !r.ok()) return Error(ce::FSMError{fsm_.name(), r.error().to_string()});
  return std::nullopt;
}

// The handle is cleared even when nothing was armed, so a later call never cancels a stale
// timeout.
void SPO::cancel_holddown() {
  if (holddown_timeout_) timer_.cancel_timeout(*holddown_timeout_);
  holddown_timeout_.reset();
}

}  // namespace rift_spo
