/*
 * Keeps the ZTP (zero touch provisioning) state machine: it stores neighbour offers, derives HAL
 * and HAT from them, computes the node's level and sends the resulting best offer to the LSDB,
 * node, south prefix origination and peer clients. Callers feed events through the ZTP_FSM
 * wrappers; each transition runs an action on the shared extended state (offers, offer timer
 * wheel, clients, statistics), and the events that action raises are fed back into the machine.
 * Each offer owns a timer instance in the wheel, and ShortTic drains expired ones. In Init only
 * Start, Stop and ShortTic have transitions, so start() must come before the other events are
 * handled.
 */
#include "rift_ztp/fsm.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_ztp {

using rift_foundation::err;
using rift_foundation::ipc::TraceDetail;
using rift_foundation::ipc::ZTP2Client;
using rift_foundation::models::statistics::MilliSecsTimeStamp;
using rift_foundation::runtime::Level;
using rift_foundation::runtime::Resolution;
using S = ZTP_FSMStates;
using E = ZTP_FSMEvents;
using Args = ZTP_FSMTransitionArguments;
using Ext = ZTP_FSMExtendedState;
using Machine = ZTP_FSM::Machine;
using Raised = Machine::Raised;
using ActionResult = Machine::ActionResult;

// One generator shared by every offer, so each started offer timer gets its own instance ID; it is
// built once, on the first call.
const LocalIDGenerator& OfferInstances() {
  static const LocalIDGenerator generator = *LocalIDGenerator::create(1, 32769, true, "OfferInstances");
  return generator;
}

// Indexed by the enum's value, so the names must stay in the same order as the enum's members; the
// index is not range checked.
std::string_view to_string(ZTP_FSMStates s) {
  static constexpr std::array<std::string_view, 4> names = {"Init", "HoldingDown", "ComputeBestOffer",
                                                            "UpdatingClients"};
  return names[static_cast<std::size_t>(s)];
}

// Same rule as the state names: sixteen entries in the enum's order, indexed without a range
// check.
std::string_view to_string(ZTP_FSMEvents e) {
  static constexpr std::array<std::string_view, 16> names = {
      "None",        "Start",     "ChangeLocalLeafIndications", "ChangeLocalConfiguredLevel",
      "NewLocalNeighbor", "RemoveLocalNeighbor", "NeighborOffer", "WithdrawNeighborOffer",
      "BetterHAL",   "BetterHAT", "LostHAL",   "LostHAT",
      "ComputationDone", "ShortTic", "HoldDownExpired", "Stop"};
  return names[static_cast<std::size_t>(e)];
}

std::string ZTP_Errors::to_string() const {
  // Only UpdateSendError carries text; the other kinds print their name alone.
  switch (kind) {
    case Kind::WrongTransitionArgumentType: return "WrongTransitionArgumentType";
    case Kind::LevelComputationError: return "LevelComputationError";
    case Kind::NeighborUnknown: return "NeighborUnknown";
    case Kind::StateInconsistency: return "StateInconsistency";
    case Kind::UpdateSendError: return fmt::format("UpdateSendError(\"{}\")", text);
    case Kind::TimerRangeExceeded: return "TimerRangeExceeded";
  }
  // Reached only for a value outside the listed kinds, which yields an empty string.
  return {};
}

// ---- the offer store ----------------------------------------------------------

namespace {

// BetterX when the level appeared or rose, LostX when it vanished or fell.
void compare_levels(std::optional<uint16_t> old, std::optional<uint16_t> now, E better, E lost,
                    std::vector<E>& out) {
  // Examples: 3→5 or none→1 gives better; 5→3 or 2→none gives lost; equal values, including
  // none→none, give nothing.
  if (old == now) return;
  if (!old || (now && *now > *old)) {
    out.push_back(better);
  } else {
    out.push_back(lost);
  }
}

}  // namespace

// HAL is the highest level of any offer and HAT the highest among three-way offers only. For
// offers A (level 5, not three-way) and B (level 3, three-way), HAL is 5 and HAT 3. An empty store
// makes both empty, which raises the Lost events if they were set. At most two events are
// returned.
std::vector<E> ZTPOffers::recompute() {
  std::optional<uint16_t> newhal;
  std::optional<uint16_t> newhat;
  for (const auto& [id, e] : entries) {
    if (!newhal || e.level > *newhal) newhal = e.level;
    if (e.threeway && (!newhat || e.level > *newhat)) newhat = e.level;
  }
  std::vector<E> events;
  compare_levels(hal, newhal, E::BetterHAL, E::LostHAL, events);
  compare_levels(hat, newhat, E::BetterHAT, E::LostHAT, events);
  hal = newhal;
  hat = newhat;
  return events;
}

std::vector<E> ZTPOffers::update_offer(UniqueSystemID id, LocalOfferInstanceID timerinstance, uint64_t donor,
                                       uint16_t level, bool threeway, bool southbound) {
  const ZTPOfferEntry entry{donor, timerinstance, level, threeway, southbound};
  auto [it, inserted] = entries.try_emplace(id, entry);
  if (!inserted) {
    // The replaced offer's timer mapping is dropped, so when that old timer fires draintimers
    // finds no owner and ignores it.
    if (it->second.timerinstance != timerinstance) instances.erase(it->second.timerinstance);
    it->second = entry;
  }
  // Maps the new timer instance back to the system, which is how draintimers finds the offer to
  // expire.
  instances.insert_or_assign(timerinstance, id);
  return recompute();
}

std::vector<E> ZTPOffers::remove_offer(UniqueSystemID id) {
  // The timer mapping stays; when it fires, draintimers sees no matching entry and skips it.
  entries.erase(id);
  return recompute();
}

bool ZTPOffers::anysouthbound() const {
  return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.second.southbound; });
}

// Clears every offer and resets HAL and HAT, but the events are discarded, so no Lost events are
// raised; the caller recomputes the level itself.
void ZTPOffers::purge() {
  entries.clear();
  (void)recompute();
}

// Collects the donor of every offer whose level equals HAL. Sorting makes the result independent
// of map order, so an unchanged set compares equal between computations; two offers with the same
// donor both appear.
std::vector<uint64_t> ZTPOffers::hal_systems() const {
  std::vector<uint64_t> out;
  if (!hal) return out;
  for (const auto& [id, e] : entries)
    if (e.level == *hal) out.push_back(e.donor);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- actions --------------------------------------------------------------------

namespace {

Machine::Error wrong_argument(E event, S state) {
  return Machine::Error::internal(event, state, ZTP_Errors{ZTP_Errors::Kind::WrongTransitionArgumentType});
}

template <class A>
const A* argument(const std::optional<Args>& arg) {
  // Null when there is no argument or it holds a different alternative; callers turn that into
  // WrongTransitionArgumentType.
  return arg ? std::get_if<A>(&arg->value) : nullptr;
}

// Equal when both are the same or when both hold lists with equal content; one present and one
// absent differ.
bool same_systems(const ZTPBestOffer::Systems& a, const ZTPBestOffer::Systems& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Derives the node's level from the configuration and HAL, keeps the offer
// and raises ComputationDone when anything of it changed.
Raised barelevelcompute(Ext& x) {
  const auto& hal = x.offers.hal;
  std::optional<uint16_t> candidate;
  // Leaf flags force the leaf level; otherwise the candidate is one below HAL, e.g. HAL 24 gives
  // 23. HAL 0, or no HAL at all, gives no candidate.
  if (x.leafflags) {
    candidate = LEAF_LEVEL;
  } else if (hal && *hal >= 1) {
    candidate = static_cast<uint16_t>(*hal - 1);
  }

  std::optional<uint16_t> level;
  // A configured level wins unless leaf flags are set, in which case the leaf level is used
  // whatever was configured.
  if (x.configured_level && !x.leafflags) {
    level = x.configured_level;
  } else if (x.configured_level) {
    if (*x.configured_level != LEAF_LEVEL)
      x.log.crit(
          "Leaf flags MUST NOT be set when a non leaf level has been configured, overriding configuration with "
          "leaf level value");
    level = LEAF_LEVEL;
  } else {
    level = candidate;
  }

  ZTPBestOffer offer;
  offer.derived_level = level;
  // An offer whose own level is above HAL carries the level alone. Example: configured 30 with HAL
  // 24 leaves HAL, HAT and the systems empty.
  if (!(hal && level && *level > *hal)) {
    offer.hal = hal;
    offer.hat = x.offers.hat;
    offer.hal_systems = ZTPBestOffer::systems(x.offers.hal_systems());
  }

  const auto& last = x.last_best_offer;
  const bool level_changed = offer.derived_level != last.derived_level;
  const bool hal_changed = offer.hal != last.hal;
  const bool hat_changed = offer.hat != last.hat;
  const bool systems_changed = !same_systems(offer.hal_systems, last.hal_systems);

  // Statistics move only when the level changes; the HAL timestamp is refreshed only if HAL
  // changed in the same computation.
  if (level_changed) {
    const auto now = MilliSecsTimeStamp::now();
    if (hal_changed) x.stats.last_hal_timestamp = now;
    auto as_stat = [](std::optional<uint16_t> l) -> std::optional<int16_t> {
      if (!l) return std::nullopt;
      return static_cast<int16_t>(*l);
    };
    x.stats.last_level = as_stat(last.derived_level);
    x.stats.current_level = as_stat(offer.derived_level);
    x.stats.last_level_change_timestamp = now;
    ++x.stats.level_changes;
  }
  x.last_best_offer = std::move(offer);

  // In ComputeBestOffer this event leads to UpdatingClients, whose entry action sends the offer;
  // in HoldingDown it stays put, so clients are not told until the hold-down ends.
  if (level_changed || hal_changed || hat_changed || systems_changed) {
    if (x.log.enabled(Level::Debug)) x.log.debug("Best Offer changed, offer: {}", x.last_best_offer);
    return {E::ComputationDone};
  }
  return {};
}

// A client whose receiving end is gone is marked down; it does not keep
// the others from hearing of the offer, nor stop ZTP.
bool sendupdate2client(const Ext& x, ZTPClient& client, const ZTPBestOffer& offer) {
  // Returns whether the message was queued; every failure reason is handled alike.
  auto sent = client.sender().send(FromZTPIPCMessage(ZTP2Client(ZTP2Client::ZTPOffersLevelsChanged{offer})));
  if (sent.ok()) return true;
  const rift_foundation::ComponentError<FromZTPIPCMessage> failure(std::move(sent).error());
  const ZTP_Errors e{ZTP_Errors::Kind::UpdateSendError, client.rxname() + ": " + failure.display()};
  x.log.error("cannot send best offer, marking client down: {}", e);
  client.mark_down();
  return false;
}

ActionResult update_clients(Ext& x, E, std::optional<Args>, S) {
  // The three shared clients are served first, then each peer; clients already marked down are
  // skipped and never retried here.
  for (auto* client : {&x.sharedlsdbclient, &x.sharednodeclient, &x.sharedspoclient}) {
    if ((*client)->is_up()) sendupdate2client(x, **client, x.last_best_offer);
  }
  for (auto& [id, client] : x.peerclients) {
    if (client->is_up()) sendupdate2client(x, *client, x.last_best_offer);
  }
  // Raises nothing, so the machine rests in UpdatingClients until the next event.
  return Raised{};
}

ActionResult recompute_level(Ext& x, E, std::optional<Args>, S) { return barelevelcompute(x); }

ActionResult nothing(Ext&, E, std::optional<Args>, S) { return Raised{}; }

ActionResult holddown_on_hal_loss(Ext& x, E, std::optional<Args>, S) {
  // The full hold-down applies only while some stored offer is southbound; otherwise the short one
  // does. HoldingDown's ShortTic counts the value down.
  if (x.offers.anysouthbound()) {
    x.holddown_left = ZTP_HOLDDOWN_DURATION;
  } else {
    x.log.debug("no southbound adjacencies, omitting hold down timer after HAL loss");
    x.holddown_left = ZTP_SHORT_HOLDDOWN;
  }
  return Raised{};
}

ActionResult process_offer(Ext& x, E event, std::optional<Args> arg, S state) {
  const auto* a = argument<Args::RemoteNeighborOffer>(arg);
  if (!a) return err(wrong_argument(event, state));
  if (x.offerlog.enabled(Level::Debug)) x.offerlog.debug("new offer from {}: {}", a->id.debug(), a->offer);
  const auto& offer = a->offer;
  // Without a duration the neighbour makes no offer: whatever it offered
  // before is withdrawn.
  if (!offer.duration || !offer.level || *offer.level == LEAF_LEVEL) return x.offers.remove_offer(a->id);
  // Every accepted offer gets a fresh timer instance, even from a neighbour already stored, so
  // only the latest duration counts.
  const LocalOfferInstanceID instance = OfferInstances().next()->raw();
  x.offer_timers.start(instance, *offer.duration);
  // Returns the HAL/HAT events of the change, which drive the level computation in whatever state
  // the machine is in.
  return x.offers.update_offer(a->id, instance, offer.donor, *offer.level, offer.threeway, offer.southbound);
}

ActionResult process_withdraw(Ext& x, E event, std::optional<Args> arg, S state) {
  const auto* a = argument<Args::LocalNeighbor>(arg);
  if (!a) return err(wrong_argument(event, state));
  return x.offers.remove_offer(a->id);
}

ActionResult new_neighbor(Ext& x, E event, std::optional<Args> arg, S state) {
  const auto* a = argument<Args::LocalNeighborChannel>(arg);
  if (!a || !a->client) return err(wrong_argument(event, state));
  // A peer is registered only if it accepted the current best offer; a peer that fails is not
  // added at all.
  if (sendupdate2client(x, *a->client, x.last_best_offer)) x.peerclients.insert_or_assign(a->id, a->client);
  return Raised{};
}

ActionResult remove_neighbor(Ext& x, E event, std::optional<Args> arg, S state) {
  const auto* a = argument<Args::LocalNeighbor>(arg);
  if (!a) return err(wrong_argument(event, state));
  // Both the peer's channel and its stored offer go, so its level no longer counts towards HAL or
  // HAT.
  x.peerclients.erase(a->id);
  return x.offers.remove_offer(a->id);
}

// Stores the configured level or leaf flags; from ComputeBestOffer the
// level is computed at once, from elsewhere entering ComputeBestOffer does.
Machine::Action configure(bool level, bool and_compute) {
  // The two flags are captured by value, so each registered transition keeps its own variant of
  // the action.
  return [level, and_compute](Ext& x, E event, std::optional<Args> arg, S state) -> ActionResult {
    if (level) {
      const auto* a = argument<Args::Level>(arg);
      if (!a) return err(wrong_argument(event, state));
      x.configured_level = a->level;
    } else {
      const auto* a = argument<Args::LeafIndications>(arg);
      if (!a) return err(wrong_argument(event, state));
      x.leafflags = a->flags;
    }
    if (and_compute) return barelevelcompute(x);
    return Raised{};
  };
}

// Ticks the wheel once per 100 ms of the ShortTic and withdraws the offers
// whose own timer ran out; timers of replaced offers are ignored.
Raised draintimers(Ext& x) {
  Raised events;
  // The multiplier is the tic in 100 ms steps, so a 1 s tic ticks the 100 ms wheel ten times and
  // keeps it in step with real time.
  for (uint64_t i = 0; i < x.short_tic_100ms_multiplier; ++i) {
    for (auto instance : x.offer_timers.tick()) {
      auto owner = x.offers.instances.find(instance);
      if (owner == x.offers.instances.end()) continue;
      const UniqueSystemID id = owner->second;
      // The mapping is removed before the staleness check, so a timer fires at most once, whether
      // or not its offer still exists.
      x.offers.instances.erase(owner);
      auto entry = x.offers.entries.find(id);
      // A missing entry means the offer was withdrawn; a different instance means it was renewed
      // and a newer timer now guards it.
      if (entry == x.offers.entries.end() || entry->second.timerinstance != instance) continue;
      x.offerlog.debug("offer expired {}", id);
      // Each event is kept once even if several expiries across ticks raise it.
      for (auto e : x.offers.remove_offer(id))
        if (std::find(events.begin(), events.end(), e) == events.end()) events.push_back(e);
    }
  }
  return events;
}

std::chrono::nanoseconds tic_step(const Ext& x) {
  // E.g. a multiplier of 10 gives a 1 s step, the time one ShortTic represents.
  return std::chrono::milliseconds(100) * static_cast<int64_t>(x.short_tic_100ms_multiplier);
}

ActionResult timeout_offers(Ext& x, E, std::optional<Args>, S) { return draintimers(x); }

ActionResult timeout_offers_and_holddown(Ext& x, E, std::optional<Args>, S) {
  Raised events;
  const auto step = tic_step(x);
  // The hold-down expires on the tic that would take it to zero or below: 1 s left with a 1 s step
  // raises HoldDownExpired at once.
  if (x.holddown_left > step) {
    x.holddown_left -= step;
  } else {
    events.push_back(E::HoldDownExpired);
  }
  // HoldDownExpired comes first, ahead of any HAL/HAT events from expired offers.
  for (auto e : draintimers(x)) events.push_back(e);
  return events;
}

// Offers heard during the hold-down are discarded; the entry into ComputeBestOffer then derives
// the level from the configuration and leaf flags only.
ActionResult purge_offers(Ext& x, E, std::optional<Args>, S) {
  x.offers.purge();
  return Raised{};
}

ActionResult compute(Ext& x, E, std::optional<Args>, S) { return barelevelcompute(x); }

uint64_t tenths_of_second(std::chrono::nanoseconds tic) {
  // Truncates: 250 ms gives 2 and 1500 ms gives 15. The constructor's check below keeps the result
  // at 1 or more.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tic).count() / 100);
}

}  // namespace

// ---- the machine ----------------------------------------------------------------

ZTP_FSM::ZTP_FSM(const Logger& log, std::string name, std::shared_ptr<ZTPClient> lsdb,
                 std::shared_ptr<ZTPClient> node, std::shared_ptr<ZTPClient> spo,
                 std::chrono::nanoseconds tic_resolution, std::optional<uint16_t> configured_level,
                 std::optional<LeafIndications> leafflags)
    : machine_(std::move(name), S::Init,
               Ext{log.child("extensive", TraceDetail::Fsm),
                   log.child("extensive", TraceDetail::ZtpOffers),
                   ZTPBestOffer{},
                   ZTPOffers{},
                   rift_foundation::runtime::TimerWheel<LocalOfferInstanceID>(
                       {Resolution::HundredMillis, Resolution::Second, Resolution::Minute, Resolution::Hour,
                        Resolution::Day}),
                   std::move(lsdb),
                   std::move(node),
                   std::move(spo),
                   {},
                   ZTPStatistics{},
                   std::chrono::nanoseconds(0),
                   tenths_of_second(tic_resolution),
                   configured_level,
                   leafflags},
               log) {
  // Below 100 ms the multiplier would be zero and neither the offer wheel nor the hold-down would
  // advance.
  if (tic_resolution < std::chrono::milliseconds(100))
    rift_foundation::runtime::fatal("assertion failed: tic_resolution >= Duration::from_millis(100)");

  auto& m = machine_;
  for (S from : {S::Init, S::HoldingDown, S::ComputeBestOffer, S::UpdatingClients}) {
    // Stop returns to Init from every state; its action does nothing, so offers, timers, clients
    // and statistics are kept.
    RIFT_ASSERT(m.add_transition(from, E::Stop, S::Init, nothing, "cleanup"));
  }
  for (S from : {S::UpdatingClients, S::HoldingDown, S::ComputeBestOffer}) {
    // In ComputeBestOffer these recompute at once; from UpdatingClients they re-enter
    // ComputeBestOffer, whose entry recomputes; in HoldingDown they are absorbed.
    for (E event : {E::BetterHAL, E::BetterHAT, E::LostHAT}) {
      if (from == S::ComputeBestOffer) {
        RIFT_ASSERT(m.add_transition(from, event, S::ComputeBestOffer, compute, "compute", "red"));
      } else {
        RIFT_ASSERT(m.add_transition(from, event, from == S::HoldingDown ? S::HoldingDown : S::ComputeBestOffer,
                                 nothing, "", "red"));
      }
    }
  }
  // While holding down, further HAL loss and new computations leave the state alone, so clients
  // keep the last offer they were sent.
  RIFT_ASSERT(m.add_transition(S::HoldingDown, E::LostHAL, S::HoldingDown, nothing, "", "red"));
  RIFT_ASSERT(m.add_transition(S::HoldingDown, E::ComputationDone, S::HoldingDown, nothing, "", "green"));
  RIFT_ASSERT(m.add_transition(S::ComputeBestOffer, E::ChangeLocalConfiguredLevel, S::ComputeBestOffer,
                           configure(true, true), "configure_level_and_compute", "gold"));
  RIFT_ASSERT(m.add_transition(S::ComputeBestOffer, E::ChangeLocalLeafIndications, S::ComputeBestOffer,
                           configure(false, true), "configure_leaf_and_compute", "gold"));
  for (S from : {S::UpdatingClients, S::HoldingDown}) {
    RIFT_ASSERT(m.add_transition(from, E::ChangeLocalConfiguredLevel, S::ComputeBestOffer, configure(true, false),
                             "configure_level", "gold"));
    RIFT_ASSERT(m.add_transition(from, E::ChangeLocalLeafIndications, S::ComputeBestOffer, configure(false, false),
                             "configure_leaf", "gold"));
  }
  for (S from : {S::HoldingDown, S::UpdatingClients, S::ComputeBestOffer}) {
    // Neighbour and offer events keep the current state; the HAL/HAT events their actions raise
    // decide what follows.
    RIFT_ASSERT(m.add_transition(from, E::NewLocalNeighbor, from, new_neighbor, "new_neighbor", "blue"));
    RIFT_ASSERT(m.add_transition(from, E::RemoveLocalNeighbor, from, remove_neighbor, "remove_neighbor", "blue"));
    RIFT_ASSERT(m.add_transition(from, E::WithdrawNeighborOffer, from, process_withdraw, "process withdraw", "blue"));
    RIFT_ASSERT(m.add_transition(from, E::NeighborOffer, from, process_offer, "process_offer", "blue"));
  }
  for (S from : {S::UpdatingClients, S::ComputeBestOffer}) {
    // Only here does losing HAL start a hold-down; the timer is set by the transition's action.
    RIFT_ASSERT(m.add_transition(from, E::LostHAL, S::HoldingDown, holddown_on_hal_loss, "", "red"));
  }
  RIFT_ASSERT(m.add_transition(S::HoldingDown, E::ShortTic, S::HoldingDown, timeout_offers_and_holddown,
                           "timeout_offers_and_holddown"));
  // Outside HoldingDown tics only expire offers; Init has this too, so offer timers keep running
  // after Stop.
  for (S from : {S::Init, S::ComputeBestOffer, S::UpdatingClients}) {
    RIFT_ASSERT(m.add_transition(from, E::ShortTic, from, timeout_offers, "timeout_offers"));
  }
  RIFT_ASSERT(m.add_transition(S::HoldingDown, E::HoldDownExpired, S::ComputeBestOffer, purge_offers, "purge_offers",
                           "green"));
  RIFT_ASSERT(m.add_transition(S::ComputeBestOffer, E::ComputationDone, S::UpdatingClients, nothing, "", "green"));
  RIFT_ASSERT(m.add_entry(S::ComputeBestOffer, recompute_level, "recompute_level"));
  RIFT_ASSERT(m.add_entry(S::UpdatingClients, update_clients, "update_clients"));
  // Init leaves only through Start; entering ComputeBestOffer runs the first level computation.
  RIFT_ASSERT(m.add_transition(S::Init, E::Start, S::ComputeBestOffer, nothing));
}

// Every public method below wraps its arguments into the transition argument variant and feeds
// them here.
ZTP_FSM::Fed ZTP_FSM::feed(E event, std::optional<Args> arg) { return machine_.feed(event, std::move(arg)); }

ZTP_FSM::Fed ZTP_FSM::start() { return feed(E::Start); }
ZTP_FSM::Fed ZTP_FSM::stop() { return feed(E::Stop); }
ZTP_FSM::Fed ZTP_FSM::short_tic() { return feed(E::ShortTic); }
ZTP_FSM::Fed ZTP_FSM::change_local_configured_level(std::optional<uint16_t> level) {
  return feed(E::ChangeLocalConfiguredLevel, Args{Args::Level{level}});
}
ZTP_FSM::Fed ZTP_FSM::change_local_leaf_indications(std::optional<LeafIndications> flags) {
  return feed(E::ChangeLocalLeafIndications, Args{Args::LeafIndications{flags}});
}
ZTP_FSM::Fed ZTP_FSM::new_local_neighbor(UniqueSystemID id, std::shared_ptr<ZTPClient> client) {
  return feed(E::NewLocalNeighbor, Args{Args::LocalNeighborChannel{id, std::move(client)}});
}
ZTP_FSM::Fed ZTP_FSM::remove_local_neighbor(UniqueSystemID id) {
  return feed(E::RemoveLocalNeighbor, Args{Args::LocalNeighbor{id}});
}
ZTP_FSM::Fed ZTP_FSM::withdraw_neighbor_offer(UniqueSystemID id) {
  return feed(E::WithdrawNeighborOffer, Args{Args::LocalNeighbor{id}});
}
ZTP_FSM::Fed ZTP_FSM::neighbor_offer(UniqueSystemID id, ZTPUpdatedOffer offer) {
  return feed(E::NeighborOffer, Args{Args::RemoteNeighborOffer{id, std::move(offer)}});
}

// The HAL donors are rebuilt from the current offers at each call rather than kept in the
// statistics as they run.
ZTPStatistics ZTP_FSM::statistics_snapshot() const {
  const auto& x = machine_.extended();
  ZTPStatistics snapshot = x.stats;
  snapshot.hal_offers.clear();
  for (auto donor : x.offers.hal_systems()) snapshot.hal_offers.insert(static_cast<int64_t>(donor));
  return snapshot;
}

}  // namespace rift_ztp
