/*
 * Runs the RIB thread. create builds the poller, and run registers a timer and the node and SPF
 * channels on it, starts the state machine, announces RIBUp to SPF and then loops over poll
 * events. SPF download messages drive the machine's transaction methods, and after each prefix or
 * next-hop batch the changed records are read back and sent on the persistence channel when Redis
 * is set. A timer copies the statistics into a shared object and sends them when they change. A
 * MoveToIdle from the node, a machine error or a channel error ends the loop; finish then idles
 * until quit after a normal exit and prints the dump when asked.
 */
#include "rift_rib/lib.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/subsystem.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_rib {

namespace component_error = rift_foundation::component_error;
namespace redispublisher = rift_foundation::models::redispublisher;
namespace runtime = rift_foundation::runtime;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::err;
using rift_foundation::ipc::Node2RIB;
using rift_foundation::ipc::SPF2RIB;
using rift_foundation::ipc::TraceDetail;
using rift_foundation::miochannelread::CHANNEL_INTEREST;
using rift_foundation::miochannelread::CHANNEL_OPT;
using rift_foundation::miochannelread::recv_on_token;
using rift_foundation::runtime::fatal;

// Fails the build if RIB does not satisfy the SubSystem concept.
static_assert(rift_foundation::SubSystem<RIB>);

namespace {

constexpr std::size_t POLL_EVENTS = 20;
constexpr std::size_t TIMER_SLOTS = 5;
constexpr std::size_t TIMER_CAPACITY = 10;

}  // namespace

// Creating the poller is the only step that can fail here; its error is wrapped in RIBError.
rift_foundation::Result<RIB, RIBError> RIB::create(const runtime::Logger& log, Options options, NodeLink node,
                                                   SPFLink spf, PersistenceLink persistence) {
  auto poll = runtime::Poll::create();
  if (!poll.ok()) return err(RIBError(std::move(poll).error()));
  return RIB(log, std::move(options), std::move(poll).value(), std::move(node), std::move(spf),
             std::move(persistence));
}

// When the options carry no statistics object, a fresh one is made; a caller that passes its own
// can read what statistics_pass writes into it.
RIB::RIB(const runtime::Logger& log, Options options, runtime::Poll poll, NodeLink node, SPFLink spf,
         PersistenceLink persistence)
    : log_(log),
      messaging_log_(log.child("extensive", TraceDetail::Messaging)),
      redis_log_(log.child("extensive", TraceDetail::Redis)),
      prefixes_log_(log.child("extensive", TraceDetail::Prefixes)),
      machine_(log, options.name, options.systemid),
      node_(std::move(node)),
      spf_(std::move(spf)),
      persistence_(std::move(persistence)),
      poll_(std::move(poll)),
      name_(std::move(options.name)),
      redis_(std::move(options.redis)),
      statistics_prefix_(options.statistics_prefix ? std::move(*options.statistics_prefix)
                                                   : redispublisher::redis_statistics_prefix()),
      encoding_prefix_(std::move(options.encoding_prefix)),
      statistics_(options.statistics ? std::move(options.statistics)
                                     : std::make_shared<SharedRoutingTableStatistics>()),
      dump_(options.dump) {}

// Each token comes from the unique ID generator, so the timer tag and the three poll tokens never
// share a value. The statistics timeout is armed, and both channels are registered, before the
// machine starts, and RIBUp goes to SPF only after a successful start. A failed poll aborts the
// process.
RIBError RIB::run() && {
  timer_token_ = UniqueSystemID::next().into_token();
  spf_token_ = UniqueSystemID::next().into_token();
  node_token_ = UniqueSystemID::next().into_token();
  statistics_tag_ = UniqueSystemID::next().into_token();

  auto created = Timer::create(Timer::Options{RIB_TIMER_TICK, TIMER_SLOTS, TIMER_CAPACITY, {}});
  if (!created.ok()) return RIBError(std::move(created).error());
  Timer timer = std::move(created).value();

  const std::string channel = redispublisher::statistics_redis_channel<RoutingTableStatistics>(statistics_prefix_);
  if (redis_) {
    redis_log_.debug("RIB statistics publishing on {}", channel);
    if (encoding_prefix_) redis_log_.debug("RIB routes mirrored under {}", *encoding_prefix_);
  }

  runtime::Events events(POLL_EVENTS);
  if (auto r = poll_.register_(timer, timer_token_, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    return component_error::CannotMIORegister{std::move(r).error()};
  }
  if (!timer.set_timeout(RIB_FIRST_STATISTICS, statistics_tag_).ok()) return component_error::TimerError{};

  messaging_log_.debug("registering {} on {}", node_.rxname(), node_token_);
  if (auto r = poll_.register_(node_.rx(), node_token_, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    return component_error::CannotMIORegister{std::move(r).error()};
  }
  messaging_log_.debug("registering {} on {}", spf_.rxname(), spf_token_);
  if (auto r = poll_.register_(spf_.rx(), spf_token_, CHANNEL_INTEREST, CHANNEL_OPT); !r.ok()) {
    return component_error::CannotMIORegister{std::move(r).error()};
  }

  if (auto r = machine_.start(); !r.ok()) {
    return component_error::StartupError{"FSM startup failed " + r.error().to_string()};
  }
  if (auto sent = spf_.tx().send(FromRIBIPCMessage::RIBUp{}); !sent.ok()) return RIBError(std::move(sent).error());

  for (;;) {
    if (auto r = poll_.poll(events); !r.ok()) fatal("RIB poll failed: " + r.error().to_string());
    for (const auto& event : events) {
      // An empty step keeps the loop going; tokens other than the three known ones are ignored.
      Step step;
      if (event.token == timer_token_) {
        // A timer failure returns at once, without finish, so there is no idling and no dump.
        if (auto failed = on_timer(timer)) return std::move(*failed);
      } else if (event.token == spf_token_) {
        step = on_spf();
      } else if (event.token == node_token_) {
        step = on_node();
      }
      if (step) return finish(std::move(*step));
    }
  }
}

// Drains every expired tag in one go; tags other than the statistics tag are dropped.
std::optional<RIBError> RIB::on_timer(Timer& timer) {
  while (auto tag = timer.poll()) {
    if (*tag != statistics_tag_) continue;
    if (auto failed = statistics_pass(timer)) return failed;
  }
  return std::nullopt;
}

std::optional<RIBError> RIB::statistics_pass(Timer& timer) {
  // Without Redis the timeout is not re-armed, so the first timer expiry is also the last pass.
  if (!redis_) return std::nullopt;
  // The RIB's own mirror thread writes what is handed to it, over its own
  // connection: nothing here waits for the node's connection.
  RoutingTableStatistics snapshot = machine_.statistics();
  // try_write does not wait for the lock. When it fails, nothing is sent and last_published_ is
  // kept, so the next pass compares against the last snapshot that was handed over.
  if (!statistics_->try_write([&](RoutingTableStatistics& shared) { shared = snapshot; })) {
    log_.warn("cannot write statistics {}", "try_lock failed because the operation would block");
  } else if (snapshot != last_published_) {
    if (auto sent = persistence_.tx().send(FromRIBIPCMessage::RIBStatistics{snapshot}); !sent.ok()) {
      log_.warn("cannot publish statistics {}", RIBError(std::move(sent).error()).display());
    }
    // This is updated even when the send failed, so the same snapshot is not sent again on the
    // next pass.
    last_published_ = std::move(snapshot);
  }
  // Re-armed also after a pass lost to a reader of the state service, so
  // that one moment of contention does not end the publication.
  if (!timer.set_timeout(RIB_STATISTICS_INTERVAL, statistics_tag_).ok()) return RIBError(component_error::TimerError{});
  return std::nullopt;
}

RIB::Step RIB::on_spf() {
  // A read can return a message and an error together; the message is handled first, and then the
  // error ends the run.
  auto read = recv_on_token<FromRIBIPCMessage>(messaging_log_, spf_token_, spf_.rx(), poll_, spf_.txname());
  if (read.message) {
    if (read.message->is<FromSPFIPCMessage::SPFUp>()) {
      log_.warn("unexpected SPF Up notification");
    } else if (auto* download = read.message->get<SPF2RIB>()) {
      if (auto step = on_spf2rib(std::move(*download))) return step;
    } else {
      log_.crit("unexpected message from SPF: {}", *read.message);
    }
  }
  if (read.error) return std::move(*read.error);
  return std::nullopt;
}

// Any SPF2RIB message other than start, prefixes or next hops is taken as the end of the download.
// The changed keys are copied before the deltas are moved into the machine; they are not
// normalized here, and routes_for normalizes them. The hand-over comes after the deltas are
// applied, so the records show the new state.
RIB::Step RIB::on_spf2rib(SPF2RIB message) {
  if (auto* start = message.get<SPF2RIB::RoutesDownloadStart>()) {
    messaging_log_.debug("RoutesDownloadStart from SPF dir {} type {}", rift_foundation::ties::to_string(start->direction),
                         rift_foundation::routes::InternalRouteType{start->route_type});
    if (auto r = machine_.transaction_start(start->direction, start->route_type); !r.ok()) return fsm_failed(r.error());
  } else if (auto* prefixes = message.get<SPF2RIB::RoutesDownloadPrefixes>()) {
    messaging_log_.debug("{} pfx_deltas from SPF changed: ", prefixes->deltas.len());
    prefixes_log_.debug("prefix changes:\n{}", prefixes->deltas);
    std::vector<fsm::IPPrefixType> changed;
    changed.reserve(prefixes->deltas.len());
    for (const auto& [prefix, entry] : prefixes->deltas) changed.push_back(prefix);
    if (auto r = machine_.prefix_deltas(std::move(prefixes->deltas)); !r.ok()) return fsm_failed(r.error());
    hand_over_routes(changed);
  } else if (auto* nexthops = message.get<SPF2RIB::RoutesDownloadNextHops>()) {
    messaging_log_.debug("{} nexthop deltas from SPF ", nexthops->deltas.len());
    std::vector<int64_t> changed;
    changed.reserve(nexthops->deltas.len());
    for (const auto& [id, entry] : nexthops->deltas) changed.push_back(id);
    if (auto r = machine_.nexthop_deltas(std::move(nexthops->deltas)); !r.ok()) return fsm_failed(r.error());
    hand_over_nexthops(changed);
  } else {
    messaging_log_.debug("RoutesDownloadEnd from SPF");
    if (auto r = machine_.transaction_end(); !r.ok()) return fsm_failed(r.error());
  }
  return std::nullopt;
}

// A prefix that the batch removed from its table is sent as a record with no route, so the mirror
// can drop it.
void RIB::hand_over_routes(const std::vector<fsm::IPPrefixType>& prefixes) {
  if (!redis_) return;
  // Handed to the RIB's mirror thread: the route download never waits for
  // the node's Redis connection.
  auto records = machine_.routes_for(prefixes);
  redis_log_.debug("{} routes changed, sending to REDIS persistence thread", prefixes.size());
  if (auto sent = persistence_.tx().send(FromRIBIPCMessage::RoutesChanged{std::move(records)}); !sent.ok()) {
    log_.warn("cannot publish routes {}", RIBError(std::move(sent).error()).display());
  }
}

void RIB::hand_over_nexthops(const std::vector<int64_t>& ids) {
  if (!redis_) return;
  auto records = machine_.nexthops_for(ids);
  // The level check avoids building the debug strings when they would be thrown away.
  if (messaging_log_.enabled(runtime::Level::Debug)) {
    messaging_log_.debug("nexthop deltas for redis: {} {}", rift_foundation::ipc::to_debug_string(ids),
                        rift_foundation::ipc::to_debug_string(records));
  }
  if (auto sent = persistence_.tx().send(FromRIBIPCMessage::NextHopsChanged{std::move(records)}); !sent.ok()) {
    log_.warn("cannot publish routes {}", RIBError(std::move(sent).error()).display());
  }
}

// Only local interface prefixes and MoveToIdle are acted on. The prefix list is copied into the
// machine, since the request is read through a const pointer.
RIB::Step RIB::on_node() {
  auto read = recv_on_token<FromRIBIPCMessage>(messaging_log_, node_token_, node_.rx(), poll_, node_.txname());
  if (read.message) {
    auto& message = *read.message;
    const auto* request = message.get<Node2RIB>();
    const auto* add = request ? request->get<Node2RIB::RIBAddLocalInterfacePrefixes>() : nullptr;
    if (add) {
      if (auto r = machine_.add_interface_routes(add->prefixes); !r.ok()) return fsm_failed(r.error());
    } else if (message.is<FromNodeIPCMessage::MoveToIdle>()) {
      messaging_log_.debug("received MoveToIdle from node");
      // The machine returns to Init before NormalExit reaches finish, which then idles until quit.
      stop_machine();
      return RIBError(component_error::NormalExit{});
    } else {
      // Nothing sends these to a running RIB; the thread goes on.
      log_.crit("unexpected message from node: {}: ", message);
    }
  }
  if (read.error) return std::move(*read.error);
  return std::nullopt;
}

// The error is logged, the machine is sent back to Init, and the error is returned carrying the
// machine's name, which ends the loop through finish.
RIBError RIB::fsm_failed(const fsm::FSMError& error) {
  log_.crit("{}", error);
  stop_machine();
  return component_error::FSMError{machine_.name(), error.to_string()};
}

void RIB::stop_machine() {
  // A stop that fails aborts the process instead of returning an error.
  if (auto r = machine_.stop(); !r.ok()) fatal("cannot stop FSM");
}

// After a normal exit, the node gets Idle2Node and the thread idles, still serving SPF, until
// quit; the final outcome is the one returned from that idling, or the send error if Idle2Node
// could not be sent. The dump is printed after idling on every path that reaches here, and it is
// flushed so the text is written out before the thread returns.
RIBError RIB::finish(RIBError outcome) {
  if (outcome.kind() == RIBError::NormalExit) {
    log_.debug("normal exit: idling until receiving quit");
    if (auto sent = node_.tx().send(rift_foundation::ipc::Idle2Node{}); !sent.ok()) {
      outcome = RIBError(std::move(sent).error());
    } else {
      rift_foundation::miochannelread::IdleHandlers handlers{{spf_token_, spf_}};
      outcome = rift_foundation::miochannelread::idle_until_quit<FromRIBIPCMessage>(log_, poll_, node_token_,
                                                                                    node_.rx(), handlers);
    }
  } else {
    log_.error("finished with {}", outcome.display());
  }
  if (dump_) {
    const std::string text = machine_.dump(name_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  log_.debug("normal quit {}", outcome.debug());
  return outcome;
}

}  // namespace rift_rib
