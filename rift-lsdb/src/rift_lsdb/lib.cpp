/*
 * Runs the link-state database as one poll loop that owns every stored TIE, keyed by TIE ID, and
 * talks over channels to the node, ZTP, SPF, SPO, flood election, Redis persistence and one
 * channel per peer. Each batch of poll events is served message by message: accepted, bumped or
 * re-originated TIEs are queued in changes_, and newly announced clients are queued in
 * pending_syncs_. end_of_batch then rebuilds the own node TIEs, feeds node TIEs into the
 * same-level index, sends the queued changes through each client's filter and streams the full
 * database to each pending client. start must succeed before any batch runs, and finish either
 * returns at once or idles until quit, then dumps if asked. A one-second timer refreshes own TIEs
 * that are near expiry and publishes statistics.
 */
#include "rift_lsdb/lib.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/dag_closure/same_level.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/subsystem.hpp"

namespace rift_lsdb {

namespace encoding = rift_foundation::models::encoding;
namespace component_error = rift_foundation::component_error;
namespace miochannelread = rift_foundation::miochannelread;
using ties::CompassDirection;
using ties::TIEWeakAsyncRef;

// Checked at compile time: a change to LSDB's interface that breaks the SubSystem concept fails
// the build here rather than where the subsystem is started.
static_assert(rift_foundation::SubSystem<LSDB>);

const LocalIDGenerator& LSDBLocalTokens() {
  // A function-local static, so it is built on the first call only and every later caller gets the
  // same generator; start draws the per-slot poll tokens from it.
  static const LocalIDGenerator tokens = *LocalIDGenerator::create(1, 4097, true, "LSDBLocalTokens");
  return tokens;
}

namespace {

// Payload the statistics timeout carries; serve_timer re-arms with the same value after every
// expiry.
constexpr uint8_t STATISTICS_TIMEOUT = 1;

// Same key, but the remaining lifetime is worked out at now and stamped with now, so a key handed
// out carries the lifetime actually left rather than the one it was stored with.
ties::TIEKeyWithLifetime restamped(const ties::TIEKeyWithLifetime& key, ties::Instant now) {
  return ties::TIEKeyWithLifetime(key.key(), key.remaining_lifetime(now), now);
}


// immediate set to true makes finish return the error as it stands, with no idling until quit and
// no dump.
LSDB::Exit exit_with(ComponentError<> e, bool immediate = false) { return LSDB::Exit{std::move(e), immediate}; }

// An own TIE's entry with a fresh lifetime: every origination, re-origination
// and bump gives one, or the TIE would age out while the node still holds it.
ties::TIEEntry fresh_entry(const ties::TIEKey& key, std::optional<encoding::TIEElement> element, ties::Instant now) {
  auto entry = ties::TIEEntry::create(ties::TIEKeyWithLifetime(key, ties::DEFAULT_TIE_LIFETIME_SECS, now),
                                      std::move(element));
  // create fails when the element does not fit the key's TIE type; for a TIE this node builds
  // itself that is a broken invariant, so it aborts.
  if (!entry.ok()) runtime::fatal("assertion failed: own TIE element fits its type");
  return std::move(entry).value();
}

// Matches only this node's own node TIE with the default node TIE number; the direction is not
// checked, so both the North and the South one match.
bool is_own_node_tie(const ties::TIEID& id, uint64_t systemid) {
  return id.originator() == systemid && id.tietype().value == encoding::TIETypeType::NODETIETYPE &&
         id.tienr() == ties::default_node_tie_nr();
}

// The TIE types whose empty element bump_request can build when it flushes an own TIE it does not
// hold.
bool handled_tie_type(ties::InternalTIETypeType t) {
  return t.value == encoding::TIETypeType::NODETIETYPE || t.value == encoding::TIETypeType::PREFIXTIETYPE ||
         t.value == encoding::TIETypeType::KEYVALUETIETYPE;
}

}  // namespace

uint32_t prefix_tie_nr(const encoding::IPPrefixType& prefix) {
  constexpr uint32_t BASE = 0x10000000;
  // Keeps the first n bits of the bytes, clears the rest.
  auto mask = [](std::array<uint8_t, 4>& bytes, std::size_t size, unsigned n) {
    // A length that covers every byte clears nothing.
    if (n >= 8 * size) return;
    const unsigned keep = n % 8;
    // The byte the boundary falls in keeps its top n%8 bits, or none when n is a multiple of 8;
    // with n=20, byte 2 is ANDed with 0xF0.
    bytes[n / 8] = keep == 0 ? 0 : static_cast<uint8_t>(bytes[n / 8] & (0xFFu << (8 - keep)));
    for (std::size_t i = n / 8 + 1; i < size; ++i) bytes[i] = 0;
  };
  // Lengths are unsigned: an IPv6 /128 is held as -128.
  if (const auto* v4 = prefix.ipv4prefix()) {
    // The address is taken as a 32-bit value, most significant byte first into o[0].
    const auto a = static_cast<uint32_t>(v4->address);
    std::array<uint8_t, 4> o{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                             static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    // The length goes through uint8_t and is capped at 24, so at most the first three bytes
    // survive; a /25 or /32 numbers like its /24.
    mask(o, 4, std::min(static_cast<unsigned>(static_cast<uint8_t>(v4->prefixlen)), 24u));
    // Only the first three bytes count: o[0] XOR o[2] fills bits 16 to 23 and o[1] the low byte;
    // o[3] never contributes.
    return BASE + (static_cast<uint32_t>(o[0] ^ o[2]) << 16) + o[1];
  }
  // Any prefix that is not IPv4 is read as IPv6 from here on.
  const auto* v6 = prefix.ipv6prefix();
  // Only the first three bytes count; bytes the address lacks are 0.
  std::array<uint8_t, 4> b{};
  std::copy_n(v6->address.begin(), std::min<std::size_t>(v6->address.size(), 3), b.begin());
  // Lengths of 24 and above leave all three bytes, since mask returns early; -128 cast through
  // uint8_t is 128, capped to 32, so a /128 masks nothing.
  mask(b, 3, std::min(static_cast<unsigned>(static_cast<uint8_t>(v6->prefixlen)), 32u));
  // 2001:db8::/32 gives b = {0x20,0x01,0x0D} and 0x10000000 + (0x21<<16) + (0x0D<<8) = 0x10210D00;
  // the low byte is always zero, so IPv6 numbers differ from the IPv4 ones only in where bits
  // land.
  return BASE + (static_cast<uint32_t>(b[0] ^ b[1]) << 16) + (static_cast<uint32_t>(b[2]) << 8);
}

// The reference shares the stored entry and carries the key restamped to now, so each receiver
// sees the current remaining lifetime.
TIEWeakAsyncRef StoredTIE::weak_ref(ties::Instant now) const { return TIEWeakAsyncRef{restamped(key, now), entry}; }

// Runs under the entry's lock: the entry's own bump takes the suggested number, then the entry is
// rebuilt with a full lifetime and its parsed element, and the cached key is resynchronised so
// find and snapshots agree with the entry.
void StoredTIE::bump_seq_nr(std::optional<uint32_t> suggested, ties::Instant now) {
  entry->with([&](ties::TIEEntry& e) {
    e.bump_seq_nr(suggested);
    e = fresh_entry(e.key().key(), e.parsed_element(), now);
    key = restamped(e.key(), now);
    // The cached key must compare Same with the entry's key; any drift between the two aborts.
    if (key.compare(e.key(), now) != ties::TIEVersionOrder::Same) runtime::fatal("assertion failed: self.key == *l.key()");
  });
}

// Raises the sequence number by exactly one and restarts the lifetime. An element that fits its
// type replaces the stored one; one that does not is dropped and the old element is re-issued
// under the new number. The fit check is returned so the caller can log the refusal.
rift_foundation::Result<void, ComponentError<>> StoredTIE::reoriginate(encoding::TIEElement element,
                                                                      ties::Instant now) {
  return entry->with([&](ties::TIEEntry& e) {
    auto fits = e.check_parsed_element(&element);
    ties::TIEKey next = e.key().key();
    ++next.seqnr;
    e = fresh_entry(next, fits.ok() ? std::optional(std::move(element)) : e.parsed_element(), now);
    key = restamped(e.key(), now);
    return fits;
  });
}

// With no filter the whole list is copied through; otherwise only changes whose TIE type and
// direction the filter contains are kept. An empty result makes notify_filtered_clients send
// nothing to that client.
std::vector<TIEWeakAsyncRef> filter_changes(const std::vector<TIEWeakAsyncRef>& changes,
                                            const std::optional<ties::TIEFilter>& filter) {
  if (!filter) return changes;
  std::vector<TIEWeakAsyncRef> out;
  for (const auto& change : changes) {
    if (filter->contains(change.key().id().tietype(), change.key().id().dir())) out.push_back(change);
  }
  return out;
}

// The poll is created first; if that fails no LSDB is built and the poll's error is returned as a
// ComponentError.
rift_foundation::Result<LSDB, ComponentError<>> LSDB::create(const runtime::Logger& log, std::string name,
                                                              uint64_t systemid, DatabaseStatisticsHandle stats,
                                                              LSDBLinks links, bool dump_on_quit, LSDBEnvironment env) {
  auto poll = runtime::Poll::create();
  if (!poll.ok()) return rift_foundation::err(ComponentError<>(std::move(poll).error()));
  return LSDB(log, std::move(name), systemid, std::move(stats), std::move(links), dump_on_quit,
              std::move(poll).value(), std::move(env));
}

// The third field of each client is its up flag: node and Redis start up and receive change
// notifications from the first batch, while ZTP, flood election, SPO and SPF count as down until
// they announce themselves through client_up.
LSDB::LSDB(const runtime::Logger& log, std::string name, uint64_t systemid, DatabaseStatisticsHandle stats,
           LSDBLinks links, bool dump_on_quit, runtime::Poll poll, LSDBEnvironment env)
    : log_(log),
      messaging_(log.child("extensive", "messaging")),
      prefixes_log_(log.child("extensive", "prefixes")),
      name_(std::move(name)),
      systemid_(systemid),
      node_{std::move(links.node), std::nullopt, true},
      ztp_{std::move(links.ztp), std::nullopt, false},
      fre_{std::move(links.fre), std::nullopt, false},
      spo_{std::move(links.spo), std::nullopt, false},
      spf_{std::move(links.spf), std::nullopt, false},
      redis_{std::move(links.redis), std::nullopt, true},
      stats_(std::move(stats)),
      poll_(std::move(poll)),
      dump_on_quit_(dump_on_quit),
      env_(std::move(env)) {}

statistics::MilliSecsTimeStamp LSDB::wall_now() const {
  // env_.wall, when set, replaces the system clock, which lets tests fix the time.
  const auto t = env_.wall ? env_.wall() : std::chrono::system_clock::now();
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // Split into whole seconds and milliseconds: 1.2345 s since the epoch gives 1 s and 234 ms.
  return statistics::MilliSecsTimeStamp{secs.count(),
                                        static_cast<int16_t>((since - secs).count() / 1000000)};
}

// Returns a pointer into tiedb_, or null when the ID is not stored.
const StoredTIE* LSDB::find(const ties::TIEID& id) const {
  auto found = tiedb_.find(id);
  return found == tiedb_.end() ? nullptr : &found->second;
}

// Peers are keyed by the poll token derived from their system-wide ID, the same token their
// channel is registered under.
const LSDBPeering* LSDB::peer(UniqueSystemID id) const {
  auto found = peers_.find(id.into_token());
  return found == peers_.end() ? nullptr : &found->second;
}

uint64_t LSDB::tie_count(ties::InternalTIETypeType tietype, CompassDirection dir) const {
  // Indexed by TIE type and then by direction; at() throws for an index outside either table.
  return tie_counts_.at(tietype.index()).at(ties::index(dir));
}

// ---- the loop ------------------------------------------------------------------

ComponentError<> LSDB::run() && {
  // A failed start returns its error directly, skipping finish, so there is no idling and no dump.
  if (auto exit = start()) return std::move(exit->result);
  // Batches run until one of them yields an exit; only finish decides what happens then.
  for (;;) {
    if (auto exit = run_batch()) return finish(std::move(*exit));
  }
}

std::optional<LSDB::Exit> LSDB::start() {
  // The first value the generator hands out is drawn and left unused; slot tokens begin with the
  // next one.
  LSDBLocalTokens().next();
  // One token per slot; running out of tokens aborts because no channel could then be told apart.
  for (std::size_t slot = 0; slot < Tokens::size(); ++slot) {
    auto id = LSDBLocalTokens().next();
    if (!id) runtime::fatal("cannot create LSDB local token");
    tokens_[static_cast<Slot>(slot)] = id->into_token();
  }
  // The node TIE cache is keyed by this node's system ID; end_of_batch and originate_own_node_ties
  // dereference it without checking, so it must exist before any batch runs.
  node_tie_cache_.emplace(systemid_);
  // One-second tick on env_.monotonic, so an injected clock also drives timer expiry.
  runtime::PollTimer<uint8_t>::Options options{std::chrono::seconds(1), 10, 10, env_.monotonic};
  auto timer = runtime::PollTimer<uint8_t>::create(std::move(options));
  if (!timer.ok()) return exit_with(ComponentError<>(std::move(timer).error()), true);
  timer_.emplace(std::move(timer).value());
  // Registered edge-triggered: an expiry is signalled once, which is why serve_timer drains every
  // expiry in a loop.
  if (auto r = poll_.register_(*timer_, tokens_[Slot::Timer], runtime::Interest::read(),
                               runtime::PollOpt::edge_triggered());
      !r.ok()) {
    return exit_with(component_error::CannotMIORegister{std::move(r).error()}, true);
  }
  // Arms the first statistics timeout; each expiry re-arms the next.
  if (!timer_->set_timeout(LSDB_STATISTICS_INTERVAL, STATISTICS_TIMEOUT).ok()) {
    return exit_with(component_error::TimerError{}, true);
  }
  const auto interest = miochannelread::CHANNEL_INTEREST;
  const auto opt = miochannelread::CHANNEL_OPT;
  // All six registrations in the initializer list run before the loop starts, so every channel is
  // registered even when an earlier one failed; the loop then reports the first failure as an
  // immediate exit.
  for (auto r : {poll_.register_(node_.channels.rx(), tokens_[Slot::Node], interest, opt),
                 poll_.register_(ztp_.channels.rx(), tokens_[Slot::ZTP], interest, opt),
                 poll_.register_(spf_.channels.rx(), tokens_[Slot::SPF], interest, opt),
                 poll_.register_(spo_.channels.rx(), tokens_[Slot::SPO], interest, opt),
                 poll_.register_(redis_.channels.rx(), tokens_[Slot::Redis], interest, opt),
                 poll_.register_(fre_.channels.rx(), tokens_[Slot::FRE], interest, opt)}) {
    if (!r.ok()) return exit_with(component_error::CannotMIORegister{std::move(r).error()}, true);
  }
  return std::nullopt;
}

std::optional<LSDB::Exit> LSDB::run_batch() {
  // Cleared at the start of the batch: end_of_batch of the previous batch has already served them.
  pending_syncs_.clear();
  // A failing poll aborts instead of returning an exit.
  if (auto r = poll_.poll(events_); !r.ok()) runtime::fatal("LSDB poll failed: " + r.error().to_string());
  changes_.clear();
  changes_.reserve(8);
  // An exit from any event returns before end_of_batch, so changes gathered earlier in the same
  // batch are never announced.
  for (const auto& event : events_) {
    if (auto exit = serve(event)) return exit;
  }
  end_of_batch();
  return std::nullopt;
}

ComponentError<> LSDB::finish(Exit exit) {
  // Immediate exits end here: no idle message to the node, no waiting for quit and no dump.
  if (exit.immediate) return std::move(exit.result);
  ComponentError<> result = std::move(exit.result);
  // A normal exit tells the node the LSDB is idle, then keeps draining every client and peer
  // channel until the node sends quit; the outcome of that wait becomes the result.
  if (result.kind() == ComponentError<>::NormalExit) {
    log_.debug("normal exit: idling until receiving quit");
    if (auto r = node_.channels.tx().send(ipc::LSDB2Node{ipc::Idle2Node{}}); !r.ok()) {
      result = component_error::without_message(r.error());
    } else {
      miochannelread::IdleHandlers handlers;
      handlers.emplace(tokens_[Slot::SPF], spf_.channels);
      handlers.emplace(tokens_[Slot::SPO], spo_.channels);
      handlers.emplace(tokens_[Slot::FRE], fre_.channels);
      handlers.emplace(tokens_[Slot::Redis], redis_.channels);
      handlers.emplace(tokens_[Slot::ZTP], ztp_.channels);
      for (auto& [token, peer] : peers_) handlers.emplace(token, peer.channels());
      result = miochannelread::idle_until_quit(log_, poll_, tokens_[Slot::Node], node_.channels.rx(), handlers);
    }
  } else {
    log_.error("finished with {}", result.display());
  }
  log_.debug("normal quit");
  // The dump runs for every exit that reaches this point, normal or not.
  if (dump_on_quit_) dump();
  return result;
}

LSDB::Outcome LSDB::serve(const runtime::Event& event) {
  // Fixed slot tokens are tried first; any other token is taken for a peer's channel.
  const auto token = event.token;
  if (token == tokens_[Slot::Timer]) return serve_timer();
  if (token == tokens_[Slot::Node]) return serve_node();
  if (token == tokens_[Slot::ZTP]) return serve_ztp();
  if (token == tokens_[Slot::SPF]) return serve_spf();
  if (token == tokens_[Slot::SPO]) return serve_spo();
  if (token == tokens_[Slot::FRE]) return serve_fre();
  if (token == tokens_[Slot::Redis]) return serve_redis();
  return serve_peer(token);
}

LSDB::Outcome LSDB::serve_timer() {
  // Every pending expiry is handled: own TIEs near expiry are bumped into changes_ and a
  // statistics snapshot goes to Redis. A failed publish is only logged, while failing to re-arm
  // the timer ends the loop at once.
  while (auto expired = timer_->poll()) {
    refresh_own_ties();
    auto snapshot = statistics_snapshot();
    if (auto r = redis_.channels.tx().send(ipc::FromLSDBIPCMessage::Statistics{std::move(snapshot)}); !r.ok()) {
      log_.warn("cannot publish statistics {}", component_error::without_message(r.error()).debug());
    }
    if (!timer_->set_timeout(LSDB_STATISTICS_INTERVAL, STATISTICS_TIMEOUT).ok()) {
      return exit_with(component_error::TimerError{}, true);
    }
  }
  return std::nullopt;
}

// ---- node ------------------------------------------------------------------------

LSDB::Outcome LSDB::serve_node() {
  // A read can return a message and an error together: the message is served first, and only then
  // does the error become an exit.
  auto read = miochannelread::recv_on_token(log_, tokens_[Slot::Node], node_.channels.rx(), poll_);
  if (read.message) {
    auto& message = *read.message;
    messaging_.debug("received {}", message);
    if (auto* lsdb = message.get<ipc::Node2LSDB>()) {
      if (auto exit = serve_node_lsdb(*lsdb)) return exit;
    } else if (message.is<ipc::MoveToIdle>()) {
      // Moving to idle is a normal, non-immediate exit, so finish sends Idle to the node and waits
      // for quit.
      return exit_with(component_error::NormalExit{});
    } else {
      // A quit arriving here is fatal too, but skips the critical log line.
      if (!message.is<ipc::Quit>()) log_.crit("unexpected message from node: {}: ", message);
      runtime::fatal(fmt::format("unexpected message from node: {}", message));
    }
  }
  if (read.error) return exit_with(std::move(*read.error));
  return std::nullopt;
}

LSDB::Outcome LSDB::serve_node_lsdb(ipc::Node2LSDB& message) {
  // The peer is stored even when its channel cannot be registered, so a later QuitPeer can still
  // find and drop it; a peer with the same token is replaced.
  if (auto* create = message.get<ipc::Node2LSDB::CreatePeer>()) {
    messaging_.debug("LSDB received new adjacency {} token {} {}", create->name, create->peer.to_string(),
                     create->channel);
    const auto token = create->peer.into_token();
    auto registered = poll_.register_(create->channel.rx(), token, miochannelread::CHANNEL_INTEREST,
                                      miochannelread::CHANNEL_OPT);
    peers_.insert_or_assign(token, LSDBPeering(log_, create->peer, std::move(create->channel), node_.channels.tx(),
                                               std::move(create->name)));
    if (!registered.ok()) return exit_with(component_error::CannotMIORegister{std::move(registered).error()});
    return std::nullopt;
  }
  if (auto* idle = message.get<ipc::Node2LSDB::MovePeerToIdle>()) {
    auto found = peers_.find(idle->peer.into_token());
    if (found == peers_.end()) {
      log_.error("cannot put unknown peer {} to idle", idle->peer.to_string());
      // The node waits for every peer's idle confirmation; an unknown peer
      // has nothing left to idle.
      if (auto r = node_.channels.tx().send(ipc::LSDB2Node{ipc::PeerIdle2Node{idle->peer}}); !r.ok()) {
        return exit_with(component_error::without_message(r.error()));
      }
      return std::nullopt;
    }
    // A state machine that refuses the move to idle is only logged; the loop goes on and nothing
    // is rebuilt.
    if (auto r = found->second.idle(); !r.ok()) {
      peer_machine_failed(found->second, r.error());
      return std::nullopt;
    }
    // Any peer transition can change the neighbour set, so neighbours and both own node TIEs are
    // rebuilt at the end of the batch.
    peer_event_accepted();
    return std::nullopt;
  }
  if (auto* quit = message.get<ipc::Node2LSDB::QuitPeer>()) {
    const auto token = quit->peer.into_token();
    std::optional<rift_foundation::IoError> deregistration;
    if (auto found = peers_.find(token); found != peers_.end()) {
      // The peer is removed even when deregistration fails; that failure is reported only after
      // the removal.
      if (auto r = poll_.deregister(found->second.channels().rx()); !r.ok()) deregistration = std::move(r).error();
      // A machine that refuses to quit (not idled first) is dropped all the
      // same: the node has let go of the peer, and the LSDB serves the rest.
      if (auto r = found->second.quit(); !r.ok()) peer_machine_failed(found->second, r.error());
      peers_.erase(found);
    }
    // Events already queued for this token in the current batch are then dropped without a warning
    // in serve_peer; the set is emptied at the end of the batch.
    quit_tokens_.insert(token);
    if (deregistration) return exit_with(component_error::CannotMIORegister{std::move(*deregistration)});
    return std::nullopt;
  }
  if (auto* snap = message.get<ipc::Node2LSDB::SnapLSDB>()) return send_snapshot(snap->direction);
  if (auto* add = message.get<ipc::Node2LSDB::LSDBAddLocalNorthBoundPrefixes>()) {
    // A prefix listed twice keeps its later metric.
    PrefixDelta delta;
    for (const auto& [prefix, metric] : add->prefixes) {
      delta.entries.insert_or_assign(prefix, PrefixDelta::Entry{rift_foundation::delta::DeltaType::ElementAdded, metric});
    }
    // Every listed prefix is inserted into its TIE and each touched TIE is bumped and announced at
    // once, not through end_of_batch.
    return change_local_north_prefixes(delta);
  }
  if (auto* del = message.get<ipc::Node2LSDB::LSDBDelLocalNorthBoundPrefixes>()) {
    // A prefix whose TIE does not exist is not held: nothing to remove.
    PrefixDelta delta;
    for (const auto& prefix : del->prefixes) {
      const ties::TIEID id(CompassDirection::North, systemid_, encoding::TIETypeType::PREFIXTIETYPE, prefix_tie_nr(prefix));
      if (!tiedb_.contains(id)) continue;
      delta.entries.insert_or_assign(prefix, PrefixDelta::Entry{rift_foundation::delta::DeltaType::ElementDeleted});
    }
    return change_local_north_prefixes(delta);
  }
  log_.crit("unexpected message from node: {}: ", message);
  runtime::fatal(fmt::format("unexpected message from node: {}", message));
}

// Logs the refusal only; a failing peer state machine never stops the LSDB.
void LSDB::peer_machine_failed(const LSDBPeering& peer, const lsdbpeering::PeeringFSMError& error) const {
  log_.error("{}", ComponentError<>(component_error::FSMError{peer.name(), error.to_string()}).display());
}

// Also stamps the time reported as the last peer up or down in the statistics.
void LSDB::peer_event_accepted() {
  rebuild_neighbors_ = rebuild_south_ = rebuild_north_ = true;
  last_peer_up_down_timestamp_ = wall_now();
}

LSDB::Outcome LSDB::send_snapshot(CompassDirection dir) {
  std::vector<ties::TIEKeyWithLifetime> keys;
  // Keys are sent as they were last stamped when the TIE was stored or bumped, not restamped to
  // now.
  for (const auto& [id, stored] : tiedb_) {
    if (id.dir() == dir) keys.push_back(stored.key);
  }
  if (auto r = node_.channels.tx().send(ipc::LSDB2Node{ipc::LSDBSnap{dir, std::move(keys)}}); !r.ok()) {
    return exit_with(component_error::without_message(r.error()));
  }
  return std::nullopt;
}

// ---- fixed clients ------------------------------------------------------------

template <class RX>
void LSDB::client_up(LSDBClient<RX>& client, std::optional<ties::TIEFilter> filter, std::string_view line) {
  // Only the first up of a client counts; a repeated up, and any filter it carries, is ignored.
  if (client.up) return;
  client.up = true;
  // An up without a filter keeps whatever filter the client already had.
  if (filter) client.filter = std::move(filter);
  messaging_.debug("{}", line);
  // The full-database sync is only queued here; end_of_batch sends it after the batch's change
  // notifications.
  pending_syncs_.push_back(PendingSync{client.channels.tx(), client.channels.rxname(), client.filter});
}

LSDB::Outcome LSDB::serve_ztp() {
  auto read = miochannelread::recv_on_token(log_, tokens_[Slot::ZTP], ztp_.channels.rx(), poll_);
  if (read.message) {
    // ZTP may send only ZTP2Client messages, and the variant read below is the level offer.
    const auto* client = read.message->get<ipc::ZTP2Client>();
    if (!client) runtime::fatal(fmt::format("unexpected message from ZTP: {}", *read.message));
    const auto& offer = client->get<ipc::ZTP2Client::ZTPOffersLevelsChanged>()->offer;
    messaging_.debug("lsdb rcvd new best offer from ZTP {}", offer);
    // Nothing happens unless the derived level actually changes.
    if (offer.derived_level != level_) {
      level_ = offer.derived_level;
      // Losing the level updates level_ and nothing else; without a level rebuild_own_node_tie
      // produces nothing and bump_request flushes nothing.
      if (level_) {
        // The own node TIEs carry the level: they are rebuilt, which bumps
        // them, and every other own TIE is bumped here.
        rebuild_neighbors_ = rebuild_south_ = rebuild_north_ = true;
        const auto t = now();
        for (auto& [id, stored] : tiedb_) {
          // Other nodes' TIEs are not this node's to bump, and the own node TIEs get new numbers
          // through the rebuild instead.
          if (id.originator() != systemid_ || is_own_node_tie(id, systemid_)) continue;
          stored.bump_seq_nr(std::nullopt, t);
          changes_.push_back(stored.weak_ref(t));
        }
      }
    }
  }
  if (read.error) return exit_with(std::move(*read.error));
  return std::nullopt;
}

LSDB::Outcome LSDB::serve_spf() {
  messaging_.debug("LSDB receiving from spfclient token");
  auto read = miochannelread::recv_on_token(log_, tokens_[Slot::SPF], spf_.channels.rx(), poll_);
  if (read.message) {
    // SPF announces itself only with SPFUp and gets no filter, so it receives every change.
    if (!read.message->is<ipc::FromSPFIPCMessage::SPFUp>()) {
      runtime::fatal(fmt::format("unexpected message from SPF: {}", *read.message));
    }
    client_up(spf_, std::nullopt, "received SPF up");
  }
  if (read.error) return exit_with(std::move(*read.error));
  return std::nullopt;
}

LSDB::Outcome LSDB::serve_spo() {
  messaging_.debug("LSDB receiving from SPO client token");
  auto read = miochannelread::recv_on_token(log_, tokens_[Slot::SPO], spo_.channels.rx(), poll_);
  if (read.message) {
    auto& message = *read.message;
    if (auto* up = message.get<ipc::FromSPOIPCMessage::SPOUp>()) {
      // SPO's filter from its up message decides which changes it is told about.
      client_up(spo_, std::move(up->filter), "received SPO up");
    } else if (message.is<ipc::Idle2Node>()) {
      runtime::fatal(fmt::format("unexpected message from SPO: {}", message));
    } else if (auto exit = serve_spo_transaction(message)) {
      return exit;
    }
  }
  // Unlike the other fixed clients, a read error from SPO is an immediate exit, so finish does not
  // idle.
  if (read.error) return exit_with(std::move(*read.error), true);
  return std::nullopt;
}

LSDB::Outcome LSDB::serve_fre() {
  messaging_.debug("LSDB receiving from Flood Reduction token");
  auto read = miochannelread::recv_on_token(log_, tokens_[Slot::FRE], fre_.channels.rx(), poll_);
  if (read.message) {
    // Flood election may only send its up message, which carries its filter.
    auto* up = read.message->get<ipc::FromFREIPCMessage::FloodElectionUp>();
    if (!up) runtime::fatal(fmt::format("unexpected message from FRE: {}", *read.message));
    client_up(fre_, std::move(up->filter), "received flood election up");
  }
  if (read.error) return exit_with(std::move(*read.error));
  return std::nullopt;
}

LSDB::Outcome LSDB::serve_redis() {
  messaging_.debug("LSDB receiving from Redis persistency token");
  auto read = miochannelread::recv_on_token(log_, tokens_[Slot::Redis], redis_.channels.rx(), poll_);
  // Redis persistence may only report itself up, and that report changes nothing because Redis
  // starts out up.
  if (read.message && !read.message->is<ipc::FromLSDBOnRedisIPCMessage::PersistencyUp>()) {
    runtime::fatal(fmt::format("unexpected message from LSDB persistence: {}", *read.message));
  }
  if (read.error) return exit_with(std::move(*read.error));
  return std::nullopt;
}

// ---- peers ------------------------------------------------------------------------

LSDB::Outcome LSDB::serve_peer(runtime::Token token) {
  // Tokens of peers quit in this batch are expected to have stale events and are dropped silently.
  auto found = peers_.find(token);
  if (found == peers_.end()) {
    if (!quit_tokens_.count(token)) log_.warn("scheduler received peer msg on unknown token {}", token);
    return std::nullopt;
  }
  LSDBPeering& peer = found->second;
  auto read = peer.recv(poll_, token);
  // The result text is only built when debug logging is on.
  if (messaging_.enabled(runtime::Level::Debug)) {
    std::string result = read.message ? fmt::format("Ok(Some({}))", *read.message) : "Ok(None)";
    if (read.error) result = fmt::format("Err({})", read.error->debug());
    messaging_.debug("LSDB receiving from peer token {}: {}", token, result);
  }
  // A read error on a peer channel is only logged above; it never ends the loop.
  if (!read.message) return std::nullopt;
  auto& message = *read.message;
  messaging_.debug("received {} on {} for {}", message, token, peer.channels().rxname());
  if (auto* lsdb = message.get<ipc::Peer2LSDB>()) {
    // Any Peer2LSDB that is not a change suggestion is read as a sequence-number bump request.
    if (auto* suggestion = lsdb->get<ipc::Peer2LSDB::TIEChangeSuggestion>()) {
      accept_suggestion(std::move(suggestion->tie));
    } else {
      bump_request(lsdb->get<ipc::Peer2LSDB::TIESuggestSeqNrBump>()->key);
    }
    return std::nullopt;
  }
  if (auto* client = message.get<ipc::Peer2Client>()) {
    if (auto* up = client->get<ipc::Peer2Client::PeerUp>()) {
      // A peer that comes up triggers rebuilds and a full sync without a filter, queued like a
      // fixed client's.
      if (auto r = peer.peer_up(up->neighbor, std::move(up->filter)); !r.ok()) {
        peer_machine_failed(peer, r.error());
        return std::nullopt;
      }
      peer_event_accepted();
      pending_syncs_.push_back(PendingSync{peer.channels().tx(), peer.channels().rxname(), std::nullopt});
    } else if (auto* changed = client->get<ipc::Peer2Client::PeerRemoteChanged>()) {
      if (auto r = peer.peer_neighbor_change(changed->neighbor); !r.ok()) {
        peer_machine_failed(peer, r.error());
        return std::nullopt;
      }
      peer_event_accepted();
    } else if (client->is<ipc::Peer2Client::PeerDown>()) {
      if (auto r = peer.peer_down(); !r.ok()) {
        peer_machine_failed(peer, r.error());
        return std::nullopt;
      }
      peer_event_accepted();
    }
    return std::nullopt;
  }
  // Anything else from a peer aborts.
  runtime::fatal(fmt::format("unexpected message from peer {}: {}", peer.name(), message));
}

// ---- acceptance -------------------------------------------------------------------

void LSDB::count_new(const ties::TIEID& id) { ++tie_counts_.at(id.tietype().index()).at(ties::index(id.dir())); }

void LSDB::accept_suggestion(ties::SuggestedNewTIE&& newtie) {
  const ties::TIEID& id = newtie.key().id();
  // A peer must never suggest one of this node's own TIEs; own TIEs change only through
  // bump_request.
  if (id.originator() == systemid_) runtime::fatal("assertion failed: newtie.key.id().originator() != systemid");
  // A suggestion holds a South or North identifier of a TIE type the node
  // handles and an element that fits it: both are refused, never fatal, where
  // the peer builds it from the wire.
  const auto t = now();
  auto found = tiedb_.find(id);
  // Only a strictly newer version replaces the stored one; an equal or older one is counted as a
  // version collision and dropped.
  if (found != tiedb_.end() && newtie.key().compare(found->second.key, t) != ties::TIEVersionOrder::Newer) {
    ++version_collisions_;
    return;
  }
  auto key = restamped(newtie.key(), t);
  auto entry = ties::TIEEntry::create(key, std::move(newtie).take_content());
  // A new entry object is stored instead of updating the old one in place.
  auto shared = std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(entry).value());
  if (found == tiedb_.end()) {
    // The per-type counters rise only when the ID is new, never on replacement.
    count_new(key.id());
    found = tiedb_.emplace(key.id(), StoredTIE{key, std::move(shared)}).first;
  } else {
    found->second = StoredTIE{key, std::move(shared)};
  }
  // Announced to clients at the end of the batch.
  changes_.push_back(TIEWeakAsyncRef{key, found->second.entry});
}

void LSDB::bump_request(const ties::TIEKey& tiekey) {
  // Peers only ask to bump TIEs this node originates; anything else aborts.
  if (tiekey.id.originator() != systemid_) runtime::fatal("assertion failed: tiekey.id().originator() == systemid");
  const auto t = now();
  if (auto found = tiedb_.find(tiekey.id); found != tiedb_.end()) {
    // The new number must supersede the copy the network holds: one more
    // than the larger of the stored and the suggested number.
    found->second.bump_seq_nr(tiekey.seqnr + 1, t);
    changes_.push_back(found->second.weak_ref(t));
    return;
  }
  log_.info("see non-existing tie, trying to regenerate empty tie to flush it {}", tiekey);
  // With no level, no empty element can be built and the request is dropped after the log line.
  if (!level_) return;
  // A neighbour can name an own TIE of any type the wire knows; only the
  // types whose empty element the node can build are flushed.
  if (!handled_tie_type(tiekey.id.tietype())) {
    ++rejected_ties_;
    log_.warn("cannot flush own TIE of unhandled type {}", tiekey);
    return;
  }
  // One above the number the neighbour holds, so the empty TIE supersedes it: a request naming
  // seqnr 7 stores 8.
  ties::TIEKeyWithLifetime key(ties::TIEKey{tiekey.id, tiekey.seqnr + 1}, ties::DEFAULT_TIE_LIFETIME_SECS, t);
  auto entry = ties::TIEEntry::new_with_default_element(key, static_cast<int16_t>(*level_), std::nullopt);
  auto shared = std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(entry).value());
  changes_.push_back(TIEWeakAsyncRef{key, shared});
  // Stored, counted and announced like any own TIE, which flushes the neighbour's copy.
  tiedb_.emplace(key.id(), StoredTIE{key, std::move(shared)});
  count_new(key.id());
}

// ---- own prefix TIEs ----------------------------------------------------------------

std::vector<ties::TIEID> LSDB::mod_prefixes(CompassDirection dir, const PrefixDelta& delta) {
  if (prefixes_log_.enabled(runtime::Level::Debug)) prefixes_log_.debug("mod'ing prefixes {}", ipc::to_debug_string(delta));
  const auto t = now();
  std::vector<ties::TIEID> touched;
  touched.reserve(delta.len());
  for (const auto& item : delta) {
    // Named references, not structured bindings: the lambdas below use them.
    const auto& prefix = item.first;
    const auto& change = item.second;
    const ties::TIEID id(dir, systemid_, encoding::TIETypeType::PREFIXTIETYPE, prefix_tie_nr(prefix));
    auto found = tiedb_.find(id);
    if (found == tiedb_.end()) {
      count_new(id);
      // A new TIE starts at sequence number 0 with an empty prefix list and a full lifetime, and
      // is counted.
      auto entry = fresh_entry(ties::TIEKey{id, 0}, encoding::TIEElement::prefixes({}), t);
      ties::TIEKeyWithLifetime key = entry.key();
      found = tiedb_.emplace(id, StoredTIE{key, std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(entry))}).first;
    }
    found->second.entry->with([&](ties::TIEEntry& e) {
      // Prefix TIEs are always stored with a parsed element; one without aborts.
      if (!e.parsed_element()) runtime::fatal("assertion failed: tie.parsed_element().is_some()");
      (void)e.with_parsed_content([&](auto& element) {
        // Only prefix elements are edited; any other element type in a prefix TIE aborts.
        if constexpr (std::is_same_v<std::decay_t<decltype(element)>, encoding::PrefixTIEElement>) {
          if (change.type() == rift_foundation::delta::DeltaType::ElementDeleted) {
            // Deleting a prefix the TIE lacks changes nothing, and a TIE emptied this way stays in
            // the database.
            element.prefixes.erase(prefix);
          } else {
            // A prefix added without a metric gets metric 1.
            const int32_t metric = change.val() ? static_cast<int32_t>(*change.val()) : 1;
            element.prefixes.insert_or_assign(prefix, encoding::PrefixAttributes{metric});
          }
        } else {
          runtime::fatal("internal error: entered unreachable code");
        }
      });
    });
    touched.push_back(id);
  }
  return touched;
}

LSDB::Outcome LSDB::change_local_north_prefixes(const PrefixDelta& delta) {
  const auto touched = mod_prefixes(CompassDirection::North, delta);
  // Each touched TIE is bumped once, or peers would take the new content
  // under the old number for a collision and never learn it.
  const auto t = now();
  // Duplicates from mod_prefixes are skipped, so a TIE holding two changed prefixes gets its
  // number raised by one, not two.
  std::unordered_set<ties::TIEID> bumped;
  Changes refs;
  for (const auto& id : touched) {
    if (!bumped.insert(id).second) continue;
    auto found = tiedb_.find(id);
    if (found == tiedb_.end()) {
      log_.crit("missing north prefix TIE after prefix insertion");
      return exit_with(component_error::NoSuchElement{"missing north prefix TIE after prefix insertion"});
    }
    found->second.bump_seq_nr(std::nullopt, t);
    refs.push_back(found->second.weak_ref(t));
  }
  prefixes_log_.debug("notifying peers about added {} prefix changes", refs.size());
  if (prefixes_log_.enabled(runtime::Level::Debug)) prefixes_log_.debug("prefixes changed {}", ipc::to_debug_string(refs));
  // Sent right away instead of through changes_, so end_of_batch does not announce these TIEs a
  // second time; an empty delta sends nothing.
  return notify_filtered_clients(refs);
}

LSDB::Outcome LSDB::serve_spo_transaction(ipc::FromSPOIPCMessage& message) {
  // A transaction collects the IDs of every TIE its diffs touch and bumps each of them once when
  // it closes.
  if (message.is<ipc::FromSPOIPCMessage::SouthPrefixesTransactionStart>()) {
    // Transactions never nest; a second start before a close aborts.
    if (ongoing_transaction_) runtime::fatal("assertion failed: spo.ongoing_transaction.is_none()");
    ongoing_transaction_.emplace();
    return std::nullopt;
  }
  if (auto* diff = message.get<ipc::FromSPOIPCMessage::SouthPrefixesDiff>()) {
    // Outside a transaction nothing would announce the change: the diff is
    // dropped before it touches a TIE.
    if (!ongoing_transaction_) {
      log_.crit("south prefix diff without transaction");
      return std::nullopt;
    }
    // Edits are applied at once, while bumping and notifying wait for the close; the set keeps
    // each ID once however many diffs touch it.
    for (const auto& id : mod_prefixes(CompassDirection::South, diff->deltas)) ongoing_transaction_->insert(id);
    return std::nullopt;
  }
  // Any other SPO message closes the transaction; a close without a start is an immediate exit.
  if (!ongoing_transaction_) {
    log_.crit("unexpected transaction close on south prefixes");
    return exit_with(component_error::ElementTypeMismatched{}, true);
  }
  const auto t = now();
  Changes refs;
  for (const auto& id : *ongoing_transaction_) {
    auto found = tiedb_.find(id);
    if (found == tiedb_.end()) {
      log_.crit("missing prefix TIE after prefix insertion");
      return exit_with(component_error::NoSuchElement{"missing prefix TIE after prefix insertion"}, true);
    }
    found->second.bump_seq_nr(std::nullopt, t);
    refs.push_back(found->second.weak_ref(t));
  }
  // The transaction ends before clients are notified, so a notify failure does not leave it open.
  ongoing_transaction_.reset();
  last_southbound_routes_ = wall_now();
  if (prefixes_log_.enabled(runtime::Level::Debug)) {
    prefixes_log_.debug("notifying peers about changed south prefixes in TIEIDs {}", ipc::to_debug_string(refs));
  }
  // A failed notification to any client turns into an immediate exit.
  if (auto exit = notify_filtered_clients(refs)) return exit_with(std::move(exit->result), true);
  return std::nullopt;
}

// ---- end of batch -----------------------------------------------------------------

void LSDB::end_of_batch() {
  if (!changes_.empty() && messaging_.enabled(runtime::Level::Debug)) {
    messaging_.debug("notifying peers about TIEs changed {}", ipc::to_debug_string(changes_));
  }
  // Own node TIEs go first, so rebuilt ones are in changes_ when clients are notified below.
  originate_own_node_ties();
  bool indexed = false;
  for (const auto& change : changes_) {
    const auto& id = change.key().id();
    // Only node TIEs from other nodes feed the cache and the index; the own ones are indexed by
    // originate_own_node_ties.
    if (id.tietype().value != encoding::TIETypeType::NODETIETYPE || id.originator() == systemid_) continue;
    node_tie_cache_->insert(change);
    // Node TIEs of neighbours and of nodes at the own level feed the
    // same-level view of the own North node TIE.
    const bool neighbor = node_neighbors_.count(id.originator()) > 0;
    if (neighbor || node_tie_cache_->level_of(id.originator()) == level_) {
      tie_index_.insert(change);
      indexed = true;
    }
  }
  // The own node TIEs were already originated this batch, so the new index entries take effect in
  // the next batch's rebuild.
  if (indexed) rebuild_south_ = rebuild_north_ = true;
  // A failed notification is only logged here, and the syncs still run.
  if (auto exit = notify_filtered_clients(changes_)) {
    log_.error("cannot notify filtered clients: {}", exit->result.debug());
  }
  // Full syncs run after notifications, so a client that came up this batch ends with the whole
  // database and an EOF.
  for (const auto& pending : pending_syncs_) {
    messaging_.debug("initial sync for {}", pending.name);
    if (auto exit = sync_client(pending)) log_.error("syncing {} failed with {}", pending.name, exit->result.debug());
  }
  // Tokens of peers quit this batch are forgotten once the batch is over.
  quit_tokens_.clear();
}

void LSDB::originate_own_node_ties() {
  // Neighbours are rebuilt before the node TIEs, which list them.
  if (rebuild_neighbors_) {
    rebuild_neighbors_ = false;
    rebuild_node_neighbors();
  }
  if (!rebuild_south_ && !rebuild_north_) return;
  // The own entries are removed and re-inserted for both directions, even one that is not rebuilt,
  // so the index holds the refs as stored now.
  tie_index_.remove_originator(systemid_);
  // South first: the North TIE's same-level view reads the own South TIE
  // from the index.
  for (auto [dir, flag] : {std::pair{CompassDirection::South, rebuild_south_},
                           std::pair{CompassDirection::North, rebuild_north_}}) {
    if (flag) {
      // A result comes back only for a new TIE or changed content; unchanged content keeps its
      // number.
      if (auto rebuilt = rebuild_own_node_tie(dir)) {
        node_tie_cache_->insert(*rebuilt);
        changes_.push_back(*rebuilt);
      }
    }
    const ties::TIEID id(dir, systemid_, encoding::TIETypeType::NODETIETYPE, ties::default_node_tie_nr());
    if (const auto* stored = find(id)) tie_index_.insert(stored->weak_ref(now()));
  }
  rebuild_south_ = rebuild_north_ = false;
}

std::optional<TIEWeakAsyncRef> LSDB::rebuild_own_node_tie(CompassDirection dir) {
  // Without a level nothing is built, and the flags are still cleared by the caller.
  if (!level_) return std::nullopt;
  const auto t = now();
  const ties::TIEID id(dir, systemid_, encoding::TIETypeType::NODETIETYPE, ties::default_node_tie_nr());
  auto found = tiedb_.find(id);
  const bool is_new = found == tiedb_.end();
  // A new TIE is created at sequence number 0 with a default element; because is_new skips the
  // equality check, the reoriginate below always runs and it is announced at number 1.
  if (is_new) {
    ties::TIEKeyWithLifetime key(ties::TIEKey{id, 0}, ties::DEFAULT_TIE_LIFETIME_SECS, t);
    auto entry = ties::TIEEntry::new_with_default_element(key, static_cast<int16_t>(*level_), std::nullopt);
    found = tiedb_.emplace(id, StoredTIE{key, std::make_shared<ties::Locked<ties::TIEEntry>>(std::move(entry).value())})
                .first;
    count_new(id);
  }
  encoding::NodeTIEElement node;
  node.level = static_cast<int16_t>(*level_);
  node.neighbors.reserve(node_neighbors_.size());
  for (const auto& [systemid, neighbor] : node_neighbors_) {
    node.neighbors.append_unsorted(static_cast<int64_t>(systemid), neighbor);
  }
  // Neighbours are appended unsorted and must be normalised before comparing or storing the
  // element.
  node.neighbors.normalize();
  node.capabilities = encoding::NodeCapabilities::default_capabilities();
  node.name = name_;
  // Only the North TIE carries the same-level view, worked out from the index that already holds
  // the freshly stored South TIE.
  if (dir == CompassDirection::North) {
    const auto& index = std::as_const(tie_index_);
    if (auto same_level = rift_foundation::dag_closure::nodes_at_same_level(index, log_, systemid_, true)) {
      rift_foundation::FlatSet<int64_t> visible;
      for (const auto& [systemid, result] : same_level->others) visible.insert(static_cast<int64_t>(systemid));
      node.visible_in_same_level = std::move(visible);
      node.same_level_unknown_north_partitions = same_level->same_level_unknown_north_partitions();
    } else {
      log_.debug("Cannot compute same level closure, probably no self originated TIEs yet");
    }
  }
  auto element = encoding::TIEElement::node(std::move(node));
  StoredTIE& stored = found->second;
  // An element equal to the stored one leaves the TIE and its number untouched.
  if (!is_new && stored.entry->with([&](const ties::TIEEntry& e) { return e.parsed_element() == element; })) {
    return std::nullopt;
  }
  // An element that does not fit is logged; reoriginate has still raised the number and kept the
  // old element.
  if (auto r = stored.reoriginate(std::move(element), t); !r.ok()) {
    log_.error("cannot set parsed content on {}: {}", stored.key.to_string(t), r.error().display());
  }
  log_.debug("internal node tie rebuilt {} with {} neighbors", stored.key.to_string(t), node_neighbors_.size());
  return stored.weak_ref(t);
}

void LSDB::rebuild_node_neighbors() {
  // Every adjacency to one neighbouring node ends up in one set of link id
  // pairs, named from this node's side.
  std::map<uint64_t, rift_foundation::FlatSet<encoding::LinkIDPair>> link_ids;
  // First pass: link ID pairs from every peer are gathered per neighbouring system ID, so that a
  // neighbour reached over several adjacencies gets all of them.
  for (const auto& [token, peer] : peers_) {
    const auto& remote = peer.remote_weakref();
    if (!remote) continue;
    if (auto ids = lsdbpeering::neighbor_link_ids(*remote); ids && *ids) {
      const auto [systemid, remote_linkid, local_linkid] = **ids;
      link_ids[systemid].insert(
          encoding::LinkIDPair{static_cast<int32_t>(remote_linkid), static_cast<int32_t>(local_linkid)});
    }
  }
  std::map<uint64_t, encoding::NodeNeighborsTIEElement> neighbors;
  // Second pass: one element per peer with a known remote side, built against the complete link ID
  // map; for a neighbour reached through several peers, the last peer's element wins.
  for (const auto& [token, peer] : peers_) {
    const auto& remote = peer.remote_weakref();
    if (!remote) continue;
    auto element = lsdbpeering::neighbor_tie_element(*remote, link_ids);
    if (!element) continue;
    // A neighbour's level can be lost again after its adjacency came up;
    // such a neighbour is left out until it has one.
    if (!element->second) {
      log_.warn("neighbor {} on {} has no defined level, left out of the own node TIEs", element->first, peer.name());
      continue;
    }
    neighbors.insert_or_assign(element->first, std::move(*element->second));
  }
  // The whole neighbour map is replaced, so a peer gone or without a remote side drops out.
  node_neighbors_ = std::move(neighbors);
}

void LSDB::refresh_own_ties() {
  const auto t = now();
  for (auto& [id, stored] : tiedb_) {
    // Only own TIEs whose remaining lifetime has fallen below OWN_TIE_REFRESH_SECS are bumped;
    // others' TIEs age out on their own.
    if (id.originator() != systemid_ || stored.key.remaining_lifetime(t) >= OWN_TIE_REFRESH_SECS) continue;
    stored.bump_seq_nr(std::nullopt, t);
    changes_.push_back(stored.weak_ref(t));
    // The index holds the own node TIEs under their keys: the rebuild puts
    // them back under the new ones.
    if (is_own_node_tie(id, systemid_)) rebuild_south_ = rebuild_north_ = true;
  }
}

LSDB::Outcome LSDB::notify_filtered_clients(const Changes& changes) {
  if (changes.empty()) return std::nullopt;
  // Recorded for every non-empty notification, own changes included; the first change's ID stands
  // for the whole list.
  last_newer_tie_reception_ = wall_now();
  last_newer_tie_received_ = changes.front().key().id();
  Outcome failure;
  auto send = [&](const runtime::Sender<ipc::FromLSDBIPCMessage>& tx, const std::string& name,
                  const std::optional<ties::TIEFilter>& filter) {
    auto list = filter_changes(changes, filter);
    if (list.empty()) return;
    if (auto r = tx.send(ipc::LSDB2Client{ipc::LSDB2Client::TIEsChanged{std::move(list)}}); !r.ok()) {
      log_.error("LSDB cannot send to receiver {}: {}", name, component_error::failure_text(r.error()));
      // A failed send is logged and remembered while the remaining clients are still served; the
      // last failure is returned.
      failure = exit_with(component_error::without_message(r.error()));
    }
  };
  for (auto& [token, peer] : peers_) {
    // Peers are told about changes only once their remote side is known, and always without a
    // filter.
    if (peer.remote_weakref()) send(peer.channels().tx(), peer.channels().rxname(), std::nullopt);
  }
  // Node and Redis are always notified, while SPF, flood election and SPO only after they
  // announced themselves up.
  send(node_.channels.tx(), node_.channels.rxname(), node_.filter);
  if (spf_.up) send(spf_.channels.tx(), spf_.channels.rxname(), spf_.filter);
  send(redis_.channels.tx(), redis_.channels.rxname(), redis_.filter);
  if (fre_.up) send(fre_.channels.tx(), fre_.channels.rxname(), fre_.filter);
  if (spo_.up) send(spo_.channels.tx(), spo_.channels.rxname(), spo_.filter);
  return failure;
}

LSDB::Outcome LSDB::sync_client(const PendingSync& pending) {
  // The whole database, filtered like change notifications, goes out in chunks of
  // INITIAL_SYNC_CHUNK refs followed by one EOF; with a chunk size of 100 and 250 matching TIEs
  // that is 100, 100, 50 and then EOF.
  const auto t = now();
  Changes chunk;
  chunk.reserve(INITIAL_SYNC_CHUNK);
  // A client that cannot take a chunk cannot be synchronised: it gets
  // nothing more, and the other pending clients are still served.
  auto flush = [&]() -> Outcome {
    if (auto r = pending.sender.send(ipc::LSDB2Client{ipc::LSDB2Client::TIEsChanged{std::move(chunk)}}); !r.ok()) {
      auto e = component_error::without_message(r.error());
      log_.crit("{}", e.debug());
      return exit_with(std::move(e));
    }
    // The moved-from vector is replaced with a fresh one, so the next chunk starts empty.
    chunk = Changes();
    chunk.reserve(INITIAL_SYNC_CHUNK);
    return std::nullopt;
  };
  for (const auto& [id, stored] : tiedb_) {
    if (pending.filter && !pending.filter->contains(id.tietype(), id.dir())) continue;
    chunk.push_back(stored.weak_ref(t));
    if (chunk.size() == INITIAL_SYNC_CHUNK) {
      if (auto failed = flush()) return failed;
    }
  }
  if (!chunk.empty()) {
    if (auto failed = flush()) return failed;
  }
  messaging_.debug("send LSDBEOF to {}", pending.name);
  // EOF is sent even when no TIE matched the filter, which tells the client the initial sync is
  // complete.
  if (auto r = pending.sender.send(ipc::LSDB2Client{ipc::LSDB2Client::TIEsEOF{}}); !r.ok()) {
    auto e = component_error::without_message(r.error());
    log_.error("{}", e.debug());
    return exit_with(std::move(e));
  }
  return std::nullopt;
}

// ---- statistics and dumps ---------------------------------------------------------

statistics::DatabaseStatisticsMap LSDB::statistics_snapshot() {
  // Fields are written into the shared statistics map under its write lock, and the function
  // returns a copy of the map.
  const auto guard = stats_->lock_write();
  auto& s = *guard;
  // Counts every peering held, whether up or not, while the next field counts those the peering
  // reports as up.
  s.peers_up = static_cast<int64_t>(peers_.size());
  int64_t up = 0;
  for (const auto& [token, peer] : peers_) up += peer.is_up() ? 1 : 0;
  s.peers_up_in_three_way = up;
  s.version_collisions = static_cast<int64_t>(version_collisions_);
  s.last_peer_up_down_timestamp = last_peer_up_down_timestamp_;
  // The timestamps are filled in only once some change has been notified.
  if (last_newer_tie_received_) {
    s.last_newer_tie_received = last_newer_tie_received_->to_thrift();
    s.last_newer_tie_reception = last_newer_tie_reception_;
    s.last_southbound_routes = last_southbound_routes_;
  }
  for (auto dir : {CompassDirection::North, CompassDirection::South}) {
    auto& content = s.content[ties::to_tie_direction(dir)];
    for (auto type : {encoding::TIETypeType::NODETIETYPE, encoding::TIETypeType::PREFIXTIETYPE,
                      encoding::TIETypeType::TRANSITIVEPREFIXTIETYPE, encoding::TIETypeType::PGPREFIXTIETYPE,
                      encoding::TIETypeType::KEYVALUETIETYPE}) {
      const uint64_t n = tie_counts_[static_cast<std::size_t>(type)][ties::index(dir)];
      // Types with no TIEs in a direction get no entry written.
      if (n > 0) content.nr_of_ties[type] = static_cast<int64_t>(n);
    }
  }
  return s;
}

void LSDB::dump() {
  // env_.dump, when set, receives the text; otherwise it goes to standard output and is flushed
  // after each part.
  auto out = env_.dump ? env_.dump : [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  std::vector<std::string> neighbors;
  for (const auto& [token, peer] : peers_) {
    neighbors.push_back(fmt::format("{} at level {}", peer.channels().rxname(), ipc::to_debug_string(peer.last_level())));
  }
  out(fmt::format("Neighbors for {}\n{}\n", name_, ipc::to_debug_string(neighbors)));
  out(fmt::format("LSDB Stats for {}\n{}\n", name_, statistics_snapshot()));
  // Keys print their age on the LSDB's own clock.
  const auto t = now();
  std::string keys = "[";
  for (auto dir : {CompassDirection::North, CompassDirection::South}) {
    // Directions print as "[(North, [keys]), (South, [keys])]", with the separator before all but
    // the first.
    keys += fmt::format("{}({}, [", dir == CompassDirection::North ? "" : ", ", dir);
    bool first = true;
    for (const auto& [id, stored] : tiedb_) {
      if (id.dir() != dir) continue;
      keys += (first ? "" : ", ") + stored.key.to_string(t);
      first = false;
    }
    keys += "])";
  }
  keys += "]";
  out(fmt::format("LSDB for {}\n{}\n", name_, keys));
}

}  // namespace rift_lsdb
