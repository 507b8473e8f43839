/*
 * Runs the flooding state machine for one neighbour. It mirrors the keys of the link-state
 * database and, from received TIE, TIDE and TIRE packets and from database changes, decides what
 * to send, request or acknowledge, then sends it paced per tick. All handlers share one
 * FloodFSMExtendedState that holds the mirror and the queues: tx_queue for TIEs to send, req_queue
 * for TIEs to ask for, rtx_queue for sent TIEs awaiting acknowledgement, and ack_queue with its
 * ackable subset. FloodFSM wires the handlers into transitions: Start leads from Init to
 * InitialLSDBSync, then LSDBEOF leads to ReceivingAndSending, where database changes are flooded
 * and the timers drive TIDEs and retransmissions. receive decodes and checks a datagram and feeds
 * it as an event; both feed and receive answer whether queues still need draining, which a
 * DrainQueues event does.
 */
#include "rift_peering/flood.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "rift_foundation/header_check.hpp"
#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/runtime/fatal.hpp"
#include "rift_foundation/thrift/protocol.hpp"
#include "rift_foundation/thrift/record.hpp"

namespace rift_peering::flood {

using rift_foundation::err;
using rift_foundation::ipc::Peer2LSDB;
using rift_foundation::ipc::TraceComponent;
using rift_foundation::ipc::TraceDetail;
using rift_foundation::models::statistics::MilliSecsTimeStamp;
using rift_foundation::runtime::fatal;
using ties::CompassDirection;
using ties::TIEVersionOrder;
using E = FloodFSMEvents;
using S = FloodFSMStates;

namespace {

// Ceiling for the saturating per-tick counters, and the level at which unknown-level node S-TIEs
// are no longer reflected north.
constexpr uint16_t U16_MAX = std::numeric_limits<uint16_t>::max();

std::string_view trace(TraceDetail d) { return rift_foundation::ipc::to_string(d); }

// Adds without wrapping: for example 65535 + 1 stays 65535 instead of becoming 0.
uint16_t saturating_add(uint16_t a, std::size_t b) {
  return static_cast<uint16_t>(std::min<std::size_t>(std::size_t{a} + b, U16_MAX));
}

// Wraps an internal error together with the event and state it arose in, for the engine to report.
FloodActionResult fail(FloodFSMEvents event, FloodFSMStates state, FloodFSMErrors error) {
  return err(FloodFSMError::internal(event, state, error));
}

// Null when no argument came, or when it holds another alternative; each handler turns null into
// WrongTransitionArgumentType.
template <class T>
const T* argument(const OptArg& arg) {
  return arg ? std::get_if<T>(&*arg) : nullptr;
}

// Renders an optional as Some(x) or None for logs.
template <class T>
std::string optional_form(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The bounds of a received TIDE range: any type between the two limit
// values, but only the directions the node floods.
Result<TIEID, ties::TIEIDRejection> range_bound(const enc::TIEID& wire) {
  using K = ties::TIEIDRejection::Kind;
  CompassDirection dir;
  switch (wire.direction) {
    case enc::TieDirectionType::SOUTH: dir = CompassDirection::South; break;
    case enc::TieDirectionType::NORTH: dir = CompassDirection::North; break;
    // Any direction other than South or North is refused, with the raw wire value kept in the
    // rejection.
    default: return err(ties::TIEIDRejection{K::UnsupportedDirection, static_cast<int32_t>(wire.direction)});
  }
  const auto t = static_cast<int32_t>(wire.tietype);
  // Inclusive bounds, so the limit values themselves are accepted; max_tieid is built from
  // TIETYPEMAXVALUE and must pass.
  if (t < static_cast<int32_t>(enc::TIETypeType::TIETYPEMINVALUE) ||
      t > static_cast<int32_t>(enc::TIETypeType::TIETYPEMAXVALUE))
    return err(ties::TIEIDRejection{K::UnsupportedTIEType, t});
  // The originator and number are cast to the unsigned widths TIEID holds.
  return TIEID(dir, static_cast<uint64_t>(wire.originator), wire.tietype, static_cast<uint32_t>(wire.tie_nr));
}

// A packet with only the header filled in, from this node's id and level; each caller sets the
// content.
enc::ProtocolPacket flood_packet(const FloodFSMExtendedState& ext) {
  enc::ProtocolPacket p;
  p.header.major_version = 9;
  p.header.minor_version = 0;
  p.header.sender = static_cast<int64_t>(ext.own_system_id);
  p.header.level = static_cast<int16_t>(ext.own_level);
  return p;
}

// Encodes into the reused transmit buffer and sends one datagram; the
// after-send step runs only when the send went out.
template <class After>
Result<void, FloodFSMErrors> send_flood_packet(FloodFSMExtendedState& ext, std::string_view kind,
                                               const enc::ProtocolPacket& packet, After after) {
  // The buffer is reused across sends, so the previous packet's bytes are dropped first.
  ext.tx_buffer.clear();
  rift_foundation::thrift::OutputProtocol out(ext.tx_buffer);
  rift_foundation::thrift::write_value(out, packet);
  // The protocol is finished before its failure flag is read, so an error raised while finishing
  // is also caught.
  out.finish();
  if (out.failed()) {
    ext.log.error("cannot encode {} binary: {}", kind, out.take_error().describe());
    return err(FloodFSMErrors::CannotTurnSNP2Binary);
  }
  // A missing transmit callback counts as a failed send, just like a send that reports an error.
  if (!ext.transmit || !ext.transmit(ext.tx_buffer.bytes(), ext.neighbor.flood_address).ok())
    return err(FloodFSMErrors::CannotSendSNP);
  // Runs the caller's bookkeeping only after the datagram went out, so queue removals and counters
  // reflect real sends.
  after();
  return {};
}

// Dereferences without a check; it is used only on headers the TIDE generator built from mirror
// keys.
TIEID to_id(const enc::TIEHeader& h) { return *TIEID::from_thrift(h.tieid); }

}  // namespace

// Each of these names returns "?" for a value outside the listed enumerators.
std::string_view to_string(FloodFSMStates s) {
  switch (s) {
    case S::Init: return "Init";
    case S::InitialLSDBSync: return "InitialLSDBSync";
    case S::ReceivingAndSending: return "ReceivingAndSending";
  }
  return "?";
}

std::string_view to_string(FloodFSMEvents e) {
  switch (e) {
    case E::None: return "None";
    case E::Start: return "Start";
    case E::LSDBEOF: return "LSDBEOF";
    case E::TimerTick: return "TimerTick";
    case E::HundredMilliTimerTick: return "HundredMilliTimerTick";
    case E::ProcessLSDBTIEChanges: return "ProcessLSDBTIEChanges";
    case E::ProcessLSDBTIEExpiry: return "ProcessLSDBTIEExpiry";
    case E::ProcessTIEPacket: return "ProcessTIEPacket";
    case E::ProcessTIDEPacket: return "ProcessTIDEPacket";
    case E::ProcessTIREPacket: return "ProcessTIREPacket";
    case E::DrainQueues: return "DrainQueues";
    case E::Stop: return "Stop";
  }
  return "?";
}

std::string_view to_string(FloodFSMErrors e) {
  switch (e) {
    case FloodFSMErrors::CannotBindFloodSocket: return "CannotBindFloodSocket";
    case FloodFSMErrors::WrongTransitionArgumentType: return "WrongTransitionArgumentType";
    case FloodFSMErrors::ProtocolErrorMisorderedElements: return "ProtocolErrorMisorderedElements";
    case FloodFSMErrors::CannotSendSNP: return "CannotSendSNP";
    case FloodFSMErrors::CannotSendTIE: return "CannotSendTIE";
    case FloodFSMErrors::CannotTurnSNP2Binary: return "CannotTurnSNP2Binary";
    case FloodFSMErrors::CannotSend2LSDB: return "CannotSend2LSDB";
    case FloodFSMErrors::None: return "None";
  }
  return "?";
}

// The two ends of the TIEID order: TIDE ranges that reach max_tieid cover the rest of the
// database, and min_tieid is where a new TIDE pass starts.
TIEID min_tieid() { return TIEID(CompassDirection::South, 0, enc::TIETypeType::TIETYPEMINVALUE, 0); }
TIEID max_tieid() {
  return TIEID(CompassDirection::North, std::numeric_limits<uint64_t>::max(), enc::TIETypeType::TIETYPEMAXVALUE,
               std::numeric_limits<uint32_t>::max());
}

// ---- extended state ------------------------------------------------------------------

FloodFSMExtendedState::FloodFSMExtendedState(const Logger& flood_log, FloodFSMConfig config)
    : log(flood_log),
      io_log(flood_log.child("extensive", trace(TraceDetail::Io))),
      msglog(flood_log.child("extensive", trace(TraceDetail::Messaging))),
      transmit(std::move(config.transmit)),
      node_tie_cache(config.own_system_id),
      scope_filtering(!config.scope_off),
      own_system_id(config.own_system_id),
      own_level(config.own_level),
      neighbor(std::move(config.neighbor)),
      lsdb_sender(std::move(config.lsdb_sender)),
      statistics(config.statistics ? std::move(config.statistics) : std::make_shared<FloodingStatistics>()),
      flood_reduction_view(std::move(config.flood_reduction_view)),
      no_flood_reduction(config.no_flood_reduction),
      clock(std::move(config.clock)) {}

// A neighbour at a higher level lies North; an equal or lower level counts as South. For example,
// own level 1 and neighbour level 2 gives North. create refuses configs without a neighbour level,
// so the fatal stop is not reached through it.
CompassDirection FloodFSMExtendedState::neighbor_direction() const {
  if (!neighbor.level) fatal("neighbor level MUST be defined");
  return own_level < *neighbor.level ? CompassDirection::North : CompassDirection::South;
}

// Keeps ackable a subset of ack_queue: an id is ackable only while the mirror holds the same or a
// newer version than the one to acknowledge. An id with no mirror entry is taken out of ackable.
void FloodFSMExtendedState::update_ackable(const TIEID& id) {
  auto a = ack_queue.find(id);
  auto held = lsdb_mirror.find(id);
  if (a != ack_queue.end() && held != lsdb_mirror.end() &&
      held->second.key.compare(a->second, now()) != TIEVersionOrder::Older) {
    ackable.insert(id);
  } else {
    ackable.erase(id);
  }
}

// Replaces any earlier key queued for the same id, then re-evaluates whether it can be
// acknowledged now.
void FloodFSMExtendedState::set_ack(const TIEID& id, const TIEKeyWithLifetime& key) {
  ack_queue.insert_or_assign(id, key);
  update_ackable(id);
}

void FloodFSMExtendedState::remove_ack(const TIEID& id) {
  ack_queue.erase(id);
  ackable.erase(id);
}

// Used when the neighbour has acknowledged a TIE, or when the LSDB supersedes it during sync, so
// nothing is left pending for it.
void FloodFSMExtendedState::remove_from_all_queues(const TIEID& id) {
  tx_queue.erase(id);
  req_queue.erase(id);
  rtx_queue.remove(id);
  remove_ack(id);
}

// Decides whether a TIE may be flooded towards the neighbour. With filtering off everything
// passes. Southward only own South TIEs pass. Northward, North TIEs and the neighbour's own TIEs
// pass; other South TIEs pass only if they are node TIEs from a node known to be above this level.
// For example, with own level 1 a node at level 2 passes and one at level 0 does not; an unknown
// level is reflected unless own level is U16_MAX.
bool FloodFSMExtendedState::flood_scope_allows(CompassDirection towards, const TIEID& id, std::string_view label) {
  if (!scope_filtering) return true;
  if (towards == CompassDirection::South) return id.dir() == CompassDirection::South && id.originator() == own_system_id;
  // Any direction other than South or North ends the process.
  if (towards != CompassDirection::North) fatal("internal error: entered unreachable code");
  if (id.dir() == CompassDirection::North || id.originator() == neighbor.systemid) return true;
  if (id.tietype() != ties::NODETIE) return false;
  if (auto level = node_tie_cache.level_of(id.originator())) return *level > own_level;
  io_log.debug("cannot determine level for node {} ({}), reflecting node S-TIE", label, id.originator());
  return own_level < U16_MAX;
}

// Decides whether a TIE may be requested from the neighbour: southward, North TIEs, own TIEs or
// any node TIE; northward, only South TIEs that the neighbour originated.
bool FloodFSMExtendedState::request_scope_allows(CompassDirection towards, const TIEID& id) const {
  if (!scope_filtering) return true;
  if (towards == CompassDirection::South)
    return id.dir() == CompassDirection::North || id.originator() == own_system_id || id.tietype() == ties::NODETIE;
  if (towards != CompassDirection::North) fatal("internal error: entered unreachable code");
  return id.dir() == CompassDirection::South && id.originator() == neighbor.systemid;
}

// Removes any running retransmission first, even when nothing is queued afterwards.
void FloodFSMExtendedState::put_on_tx_queue(const TIEKeyWithLifetime& key, std::string_view label) {
  const TIEID& id = key.id();
  const bool allowed = flood_scope_allows(neighbor_direction(), id, label);
  rtx_queue.remove(id);
  auto pending = ack_queue.find(id);
  // If an acknowledgement is owed for the same or a newer version, the neighbour already holds at
  // least this one, so nothing is sent and the ack stays.
  if (pending != ack_queue.end() && pending->second.compare(key, now()) != TIEVersionOrder::Older) return;
  if (allowed) {
    tx_queue.insert(id);
  } else {
    io_log.debug("filtered out transmission {} to {} ", id, neighbor.systemid);
  }
  // A pending ack for an older version is dropped, whether the TIE was queued or filtered out.
  if (pending != ack_queue.end()) remove_ack(id);
}

// A request supersedes any pending send, retransmission or acknowledgement, so those are cleared
// even when scope then filters the request out.
void FloodFSMExtendedState::put_on_req_queue(const TIEID& id) {
  tx_queue.erase(id);
  rtx_queue.remove(id);
  remove_ack(id);
  if (request_scope_allows(neighbor_direction(), id)) {
    req_queue.insert(id);
  } else {
    io_log.debug("filtered request out {} to {} ", id, neighbor.systemid);
  }
}

// Returns false and changes nothing when the mirror already holds the same or a newer version;
// callers use this to skip stale changes. The lifetime is taken at one instant t, so key and
// comparison agree.
bool FloodFSMExtendedState::mirror(const TIEWeakAsyncRef& change) {
  const auto t = now();
  TIEKeyWithLifetime key(change.tiekey.key(), change.tiekey.remaining_lifetime(t), t);
  const TIEID id = key.id();
  auto held = lsdb_mirror.find(id);
  if (held != lsdb_mirror.end()) {
    if (held->second.key.compare(key, t) != TIEVersionOrder::Older) return false;
    held->second = MirroredTIE{key, change.weakref};
  } else {
    lsdb_mirror.emplace(id, MirroredTIE{key, change.weakref});
  }
  // Only accepted changes update the node TIE cache that flood_scope_allows reads levels from.
  node_tie_cache.insert(change);
  // A newer mirror entry can make a pending acknowledgement sendable, so ackable is recomputed.
  if (ack_queue.count(id)) update_ackable(id);
  return true;
}

// ---- LSDB changes --------------------------------------------------------------------

FloodActionResult process_lsdbtiechanges_in_initial_lsdbsync(FloodFSMExtendedState& ext, FloodFSMEvents event,
                                                             OptArg arg, FloodFSMStates state) {
  // During the initial sync, newer TIEs are only mirrored, and any queue entries for them are
  // dropped; nothing is flooded until LSDBEOF.
  const auto* changes = argument<ChangedTIEs>(arg);
  if (!changes) return fail(event, state, FloodFSMErrors::WrongTransitionArgumentType);
  for (const auto& change : *changes) {
    if (!ext.mirror(change)) continue;
    ext.remove_from_all_queues(change.tiekey.id());
    ext.msglog.debug("tie: LSDB sent newer {}", change.tiekey);
  }
  return FloodEngine::Raised{};
}

FloodActionResult process_lsdbtiechanges_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents event,
                                                                  OptArg arg, FloodFSMStates state) {
  const auto* changes = argument<ChangedTIEs>(arg);
  if (!changes) return fail(event, state, FloodFSMErrors::WrongTransitionArgumentType);
  std::vector<TIEKeyWithLifetime> entered;
  for (const auto& change : *changes) {
    // The whole batch is mirrored before anything is queued, so the key taken is the one just
    // stored.
    if (ext.mirror(change)) entered.push_back(ext.lsdb_mirror.at(change.tiekey.id()).key);
  }
  (void)ext.neighbor_direction();
  std::shared_ptr<const rift_foundation::FloodReductionSet> reduced;
  // One snapshot of the reduction set serves the whole batch; without a view, or with reduction
  // turned off, everything is flooded.
  if (!ext.no_flood_reduction && ext.flood_reduction_view) reduced = ext.flood_reduction_view->load();
  for (const auto& key : entered) {
    // A TIE whose originator is in the reduced set is counted and not flooded to this neighbour.
    if (reduced && reduced->count(key.id().originator())) {
      ext.statistics->ties_flood_reduced += 1;
      continue;
    }
    ext.put_on_tx_queue(key, "put on tx queue");
  }
  return FloodEngine::Raised{};
}

// ---- received packets ----------------------------------------------------------------

FloodActionResult process_tiepacket_in_all(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                           FloodFSMStates state) {
  // Handles one received TIE. A malformed header or an element that does not fit its type drops
  // the packet with a warning but returns success, so the link stays up and no statistics are
  // counted.
  const auto* tie = argument<enc::TIEPacket>(arg);
  if (!tie) return fail(event, state, FloodFSMErrors::WrongTransitionArgumentType);
  const auto now = ext.now();
  auto checked = TIEKeyWithLifetime::from_thrift(tie->header, now);
  if (!checked.ok()) {
    ext.log.warn("tie: dropped, {}: {}", checked.error(), tie->header);
    return FloodEngine::Raised{};
  }
  const TIEKeyWithLifetime rcvd = *checked;
  const TIEID id = rcvd.id();
  if (auto fits = ties::check_element_fits(id.tietype(), &tie->element); !fits.ok()) {
    ext.log.warn("tie: dropped, element does not fit {}: {}", id, fits.error().display());
    return FloodEngine::Raised{};
  }
  ext.io_log.debug("tie: rcvd {}", rcvd);
  auto& stats = *ext.statistics;
  stats.ties_received += 1;
  stats.last_tie_received = id.to_thrift();
  stats.last_tie_reception = MilliSecsTimeStamp::now();

  enum class ToLSDB { Nothing, Suggest, Bump };
  ToLSDB message = ToLSDB::Nothing;
  bool ack = false;
  bool tx = false;
  // Outcomes: own TIE unknown or newer than held → ask the LSDB for a sequence bump; foreign
  // unknown or newer → suggest it to the LSDB and acknowledge; same → acknowledge; ours newer →
  // send ours back.
  const bool own = id.originator() == ext.own_system_id;
  auto held = ext.lsdb_mirror.find(id);
  if (held == ext.lsdb_mirror.end()) {
    if (own) {
      ext.io_log.debug("tie: rcvd own seqnr {}, needs bump [self has none]", rcvd);
      message = ToLSDB::Bump;
      stats.ties_own_received += 1;
    } else {
      ext.io_log.debug("tie: rcvd unknown {}", rcvd);
      message = ToLSDB::Suggest;
      ack = true;
    }
  } else {
    const TIEKeyWithLifetime& mine = held->second.key;
    switch (mine.compare(rcvd, now)) {
      case TIEVersionOrder::Same:
        ext.io_log.debug("tie: rcvd same {}", rcvd);
        ack = true;
        break;
      case TIEVersionOrder::Newer:
        ext.io_log.debug("tie: rcvd older {}", rcvd);
        tx = true;
        stats.ties_same_or_older_received += 1;
        break;
      case TIEVersionOrder::Older:
        if (own) {
          ext.io_log.debug("tie: rcvd own seqnr bump {} vs. held {}", rcvd, mine);
          message = ToLSDB::Bump;
          stats.ties_own_received += 1;
        } else {
          ext.io_log.debug("tie: rcvd newer {}", rcvd);
          message = ToLSDB::Suggest;
          ack = true;
          stats.last_newer_tie_received = id.to_thrift();
          stats.last_newer_tie_reception = MilliSecsTimeStamp::now();
        }
        break;
    }
  }
  if (message != ToLSDB::Nothing) {
    FromPeerIPCMessage m = message == ToLSDB::Bump
                               ? FromPeerIPCMessage(Peer2LSDB(Peer2LSDB::TIESuggestSeqNrBump{rcvd.key()}))
                               : FromPeerIPCMessage(Peer2LSDB(Peer2LSDB::TIEChangeSuggestion{
                                     std::move(ties::SuggestedNewTIE::create(rcvd, tie->element)).value()}));
    // A failed hand-off to the LSDB ends the event as an FSM error, before any queue changes.
    if (!ext.lsdb_sender.send(std::move(m)).ok()) return fail(event, state, FloodFSMErrors::CannotSend2LSDB);
  }
  ext.io_log.debug("tie: after rcvd {} ack: {} tx: {}", rcvd, ack ? fmt::format("Some({})", rcvd) : "None",
                   tx ? fmt::format("Some({})", rcvd) : "None");
  // The cases above never set both ack and tx.
  RIFT_ASSERT(!(ack && tx));
  if (ack) {
    ext.tx_queue.erase(id);
    ext.req_queue.erase(id);
    ext.rtx_queue.remove(id);
    // The ack becomes ackable only once the mirror holds this version or a newer one, so a
    // suggested TIE is acknowledged after the LSDB reports it back through mirror().
    ext.set_ack(id, rcvd);
  }
  (void)ext.neighbor_direction();
  // Only the id of rcvd matters for tx_queue; the TIE sent later is built from the mirror's own
  // key.
  if (tx) ext.put_on_tx_queue(rcvd, "put on tx queue");
  return FloodEngine::Raised{};
}

FloodActionResult process_tidepacket_in_all(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                            FloodFSMStates state) {
  // Handles one received TIDE. Both range bounds and every header must parse; the first rejection
  // drops the whole TIDE with a warning and success, before it is counted.
  const auto* tide = argument<enc::TIDEPacket>(arg);
  if (!tide) return fail(event, state, FloodFSMErrors::WrongTransitionArgumentType);
  const auto now = ext.now();
  auto start_bound = range_bound(tide->start_range);
  auto end_bound = range_bound(tide->end_range);
  std::optional<ties::TIEIDRejection> refused;
  if (!start_bound.ok()) refused = start_bound.error();
  if (!refused && !end_bound.ok()) refused = end_bound.error();
  std::vector<TIEKeyWithLifetime> headers;
  headers.reserve(tide->headers.size());
  for (const auto& h : tide->headers) {
    if (refused) break;
    auto key = TIEKeyWithLifetime::from_thrift(h, now);
    if (!key.ok()) {
      refused = key.error();
    } else {
      headers.push_back(*key);
    }
  }
  if (refused) {
    ext.log.warn("tide: dropped, {}", *refused);
    return FloodEngine::Raised{};
  }
  ext.statistics->tides_received += 1;
  const TIEID start = *start_bound;
  const TIEID end = *end_bound;
  ext.log.debug("tide len {} rcvd: start {} end {}", headers.size(), start, end);

  std::vector<TIEKeyWithLifetime> transmit;
  std::vector<TIEID> request;
  // The neighbour's TIDEs are expected to follow on from one another, so mirror entries from the
  // previous end up to just before this start were skipped by the neighbour and are sent.
  if (start > ext.last_tide_end) {
    for (auto it = ext.lsdb_mirror.lower_bound(ext.last_tide_end); it != ext.lsdb_mirror.end() && it->first < start;
         ++it) {
      ext.io_log.debug("tide: transmit before begin range {}", it->second.key);
      transmit.push_back(it->second.key);
    }
  }
  TIEID running = start;
  for (const auto& rcvd : headers) {
    // Headers must be in non-decreasing order, starting at or after start. Nothing has been queued
    // yet at this point, since transmit and request are acted on only after the loop, so the error
    // leaves the queues untouched.
    if (rcvd.id() < running) return fail(event, state, FloodFSMErrors::ProtocolErrorMisorderedElements);
    running = rcvd.id();
    auto held = ext.lsdb_mirror.find(running);
    if (held == ext.lsdb_mirror.end()) {
      ext.io_log.debug("tide: unknown requested {}", rcvd);
      request.push_back(running);
      continue;
    }
    // The comparison is of the mirror's key against the received one: Older means the neighbour
    // has a newer version to request, Newer means ours is to be sent.
    switch (held->second.key.compare(rcvd, now)) {
      case TIEVersionOrder::Older:
        ext.io_log.debug("tide: newer requested {} vs. {}", rcvd, held->second.key);
        request.push_back(running);
        break;
      case TIEVersionOrder::Newer:
        ext.io_log.debug("tide: older transmit our {} vs. {}", rcvd, held->second.key);
        transmit.push_back(rcvd);
        break;
      case TIEVersionOrder::Same: break;
    }
  }
  ext.io_log.debug("tide: gap to end {} to {}", running, end);
  // Entries after the last header, or after start when there are none, up to and including end are
  // ones the neighbour lacks.
  for (auto it = ext.lsdb_mirror.upper_bound(running); it != ext.lsdb_mirror.end() && it->first <= end; ++it) {
    ext.io_log.debug("tide: transmit before end range {}", it->second.key);
    transmit.push_back(it->second.key);
  }
  ext.log.debug("tide: processed new-tx {} new-req {}", transmit.size(), request.size());
  (void)ext.neighbor_direction();
  for (const auto& key : transmit) {
    ext.statistics->ties_neighbor_requested += 1;
    ext.put_on_tx_queue(key, "put on tx queue");
  }
  for (const auto& id : request) {
    ext.statistics->ties_requested_from_neighbor += 1;
    ext.put_on_req_queue(id);
  }
  // A range that reaches max_tieid ends the neighbour's pass, so the next TIDE is expected to
  // start from the beginning again.
  ext.last_tide_end = end == max_tieid() ? min_tieid() : end;
  return FloodEngine::Raised{};
}

FloodActionResult process_tirepacket_in_all(FloodFSMExtendedState& ext, FloodFSMEvents event, OptArg arg,
                                            FloodFSMStates state) {
  // Handles one received TIRE. Any bad header drops the whole TIRE with a warning and success,
  // before it is counted. Ids absent from the mirror are ignored.
  const auto* tire = argument<enc::TIREPacket>(arg);
  if (!tire) return fail(event, state, FloodFSMErrors::WrongTransitionArgumentType);
  const auto now = ext.now();
  std::vector<TIEKeyWithLifetime> headers;
  headers.reserve(tire->headers.size());
  for (const auto& h : tire->headers) {
    auto key = TIEKeyWithLifetime::from_thrift(h, now);
    if (!key.ok()) {
      ext.log.warn("tire: dropped, {}", key.error());
      return FloodEngine::Raised{};
    }
    headers.push_back(*key);
  }
  ext.statistics->tires_received += 1;
  std::vector<TIEID> acked;
  std::vector<TIEKeyWithLifetime> transmit;
  std::vector<TIEID> request;
  for (const auto& rcvd : headers) {
    auto held = ext.lsdb_mirror.find(rcvd.id());
    if (held == ext.lsdb_mirror.end()) continue;
    switch (held->second.key.compare(rcvd, now)) {
      case TIEVersionOrder::Older:
        ext.io_log.debug("tire: req newer {} vs. {}", rcvd, held->second.key);
        request.push_back(rcvd.id());
        break;
      case TIEVersionOrder::Newer:
        ext.io_log.debug("tire: transmit our newer {} vs. {}", rcvd, held->second.key);
        transmit.push_back(rcvd);
        break;
      case TIEVersionOrder::Same:
        ext.io_log.debug("tire: same acked {} vs. {}", rcvd, held->second.key);
        // A matching version acknowledges the TIE, or answers a request, so it leaves every queue,
        // retransmission included.
        acked.push_back(rcvd.id());
        break;
    }
  }
  ext.log.debug("tire: processed acks {} older {} newer {}", acked.size(), transmit.size(), request.size());
  (void)ext.neighbor_direction();
  ext.statistics->ties_neighbor_requested += static_cast<int64_t>(transmit.size());
  // Transmissions are queued before acknowledged ids are cleared, and requests are queued last.
  for (const auto& key : transmit) ext.put_on_tx_queue(key, "put on tx queue");
  for (const auto& id : acked) ext.remove_from_all_queues(id);
  ext.statistics->ties_requested_from_neighbor += static_cast<int64_t>(request.size());
  for (const auto& id : request) ext.put_on_req_queue(id);
  return FloodEngine::Raised{};
}

// ---- sending -------------------------------------------------------------------------

FloodActionResult drain_queues_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents, OptArg,
                                                        FloodFSMStates) {
  // Three phases in a fixed order: acknowledgements, TIEs, then requests. Each loops while
  // sent_in_tick ≤ pacing_limit, so a phase can still send one packet when the count equals the
  // limit. A failed send stops the whole drain with success and leaves its items queued.
  const auto now = ext.now();
  auto& stats = *ext.statistics;

  // Acknowledgements, 32 to a TIRE.
  while (ext.sent_in_tick <= ext.pacing_limit && ext.has_ackable_entry()) {
    std::vector<TIEKeyWithLifetime> taken;
    // Stale entries, whose mirror version is older or missing, are erased from ackable here rather
    // than sent.
    for (auto it = ext.ackable.begin(); it != ext.ackable.end() && taken.size() < MAX_TIRE_HEADERS;) {
      auto pending = ext.ack_queue.find(*it);
      auto held = ext.lsdb_mirror.find(*it);
      const auto order = pending != ext.ack_queue.end() && held != ext.lsdb_mirror.end()
                             ? held->second.key.compare(pending->second, now)
                             : TIEVersionOrder::Older;
      if (order == TIEVersionOrder::Older) {
        it = ext.ackable.erase(it);
        continue;
      }
      // A mirror that is newer than the pending key is only logged; the pending key is still
      // acknowledged.
      if (order == TIEVersionOrder::Newer)
        ext.log.warn("ack list has older key {} than lsdb queue {}", pending->second, held->second.key);
      taken.push_back(pending->second);
      ++it;
    }
    if (taken.empty()) break;
    auto packet = flood_packet(ext);
    enc::TIREPacket tire;
    for (const auto& key : taken) tire.headers.insert(key.to_thrift(now));
    packet.content.value = std::move(tire);
    // Counted before the send, so failed sends are counted too.
    stats.tires_sent += 1;
    auto sent = send_flood_packet(ext, "TIRE", packet, [&] {
      for (const auto& key : taken) {
        ext.remove_ack(key.id());
        // Acknowledgements count per header, so one TIRE can raise sent_in_tick by up to 32.
        ext.sent_in_tick = saturating_add(ext.sent_in_tick, 1);
      }
    });
    if (!sent.ok()) return FloodEngine::Raised{};
  }

  // TIEs: what is pulled and goes out (or fails to) waits for its
  // acknowledgement on the retransmission queue; what cannot go out does not.
  const auto stamp = MilliSecsTimeStamp::now();
  while (ext.sent_in_tick <= ext.pacing_limit && !ext.tx_queue.empty()) {
    const TIEID id = *ext.tx_queue.begin();
    // Popped before the send, so a TIE whose content is gone, or that scope now filters, is simply
    // dropped.
    ext.tx_queue.erase(ext.tx_queue.begin());
    auto held = ext.lsdb_mirror.find(id);
    std::optional<enc::TIEElement> element;
    if (held != ext.lsdb_mirror.end()) {
      if (auto entry = held->second.entry.lock())
        element = entry->with([](const ties::TIEEntry& e) { return e.parsed_element(); });
    }
    if (!element) {
      ext.log.debug("missing packet content on {}", id);
      continue;
    }
    // Scope is checked again at send time, because levels in the node TIE cache may have changed
    // since the TIE was queued.
    if (!ext.flood_scope_allows(ext.neighbor_direction(), id, "pull from tx queue")) {
      ext.io_log.debug("dropped tie on send due to level filtering {}", id);
      continue;
    }
    const TIEKeyWithLifetime& key = held->second.key;
    auto packet = flood_packet(ext);
    packet.content.value = enc::TIEPacket{key.to_thrift(now), std::move(*element)};
    // The wheel counts whole ticks from the last one, and the send falls
    // anywhere in the current period: one tick more keeps a retransmission
    // from coming before the interval is over.
    ext.rtx_queue.start(id, RETRANSMIT_INTERVAL + rift_foundation::runtime::resolution_length(
                                                      rift_foundation::runtime::Resolution::HundredMillis));
    auto sent = send_flood_packet(ext, "TIE", packet, [&] {
      ext.io_log.debug("sent tie {}", key.key());
      ext.sent_in_tick = saturating_add(ext.sent_in_tick, 1);
      stats.ties_sent += 1;
      stats.last_tie_sent = id.to_thrift();
      stats.last_tie_transmission = stamp;
    });
    if (!sent.ok()) return FloodEngine::Raised{};
  }

  // Requests, 32 to a TIRE, each header with sequence number and lifetime 0.
  while (ext.sent_in_tick <= ext.pacing_limit && !ext.req_queue.empty()) {
    std::vector<TIEID> taken;
    // Requests leave req_queue only after their TIRE went out, so a failed send retries the same
    // ids.
    for (auto it = ext.req_queue.begin(); it != ext.req_queue.end() && taken.size() < MAX_TIRE_HEADERS; ++it)
      taken.push_back(*it);
    auto packet = flood_packet(ext);
    enc::TIREPacket tire;
    // Each request header carries only the TIE id.
    for (const auto& id : taken) tire.headers.insert(enc::TIEHeader{id.to_thrift(), 0, 0});
    packet.content.value = std::move(tire);
    stats.tires_sent += 1;
    auto sent = send_flood_packet(ext, "TIRE", packet, [&] {
      for (const auto& id : taken) ext.req_queue.erase(id);
      ext.sent_in_tick = saturating_add(ext.sent_in_tick, 1);
    });
    if (!sent.ok()) return FloodEngine::Raised{};
  }
  return FloodEngine::Raised{};
}

FloodActionResult timer_short_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents, OptArg,
                                                       FloodFSMStates) {
  // TIEs whose retransmission interval ran out go back on tx_queue.
  const auto due = ext.rtx_queue.tick();
  for (const auto& id : due) ext.tx_queue.insert(id);
  ext.statistics->ties_retransmitted += static_cast<int64_t>(due.size());
  if (!due.empty()) {
    // Congestion control: any retransmission halves the limit, but not below MIN_PACING_LIMIT; a
    // tick with none that used exactly its limit grows it by one. For example, 20 becomes 10 after
    // a retransmission, or 21 after a full, clean tick.
    ext.pacing_limit = std::max<uint16_t>(MIN_PACING_LIMIT, ext.pacing_limit / 2);
  } else if (ext.sent_in_tick == ext.pacing_limit) {
    ext.pacing_limit = saturating_add(ext.pacing_limit, 1);
  }
  ext.sent_in_tick = 0;

  // A set countdown means a full TIDE pass finished, and no TIDEs are sent until the countdown
  // clears.
  if (ext.tics_2_tide) return FloodEngine::Raised{};
  if (!ext.next_tide_id) {
    ext.log.debug("tide generation starting");
    ext.next_tide_id = min_tieid();
  }
  const auto now = ext.now();
  TIEID running = *ext.next_tide_id;
  bool failed = false;
  // This loop uses < while drain uses ≤, so TIDEs stop once the count reaches the limit.
  while (ext.sent_in_tick < ext.pacing_limit && !ext.tics_2_tide && !failed) {
    enc::TIDEPacket tide;
    tide.headers.reserve(MAX_TIDE_HEADERS);
    // A full TIDE ends at its last header, and the next one starts at lower_bound of that id, so
    // that id is repeated as the first header of the following TIDE.
    for (auto it = ext.lsdb_mirror.lower_bound(running);
         it != ext.lsdb_mirror.end() && tide.headers.size() < MAX_TIDE_HEADERS; ++it)
      tide.headers.push_back(it->second.key.to_thrift(now));
    const TIEID start = tide.headers.empty() ? min_tieid() : to_id(tide.headers.front());
    TIEID end = max_tieid();
    // A short TIDE reached the end of the mirror, so its range is extended to max_tieid and the
    // wait before the next pass starts.
    if (tide.headers.size() < MAX_TIDE_HEADERS) {
      ext.tics_2_tide = TIDE_INTERVAL_TICS;
    } else {
      end = to_id(tide.headers.back());
    }
    running = end;
    ext.log.debug("tide: sending {} headers from {} to {} to {}", tide.headers.size(), start, end,
                  ext.neighbor.flood_address);
    tide.start_range = start.to_thrift();
    tide.end_range = end.to_thrift();
    auto packet = flood_packet(ext);
    packet.content.value = std::move(tide);
    ext.statistics->tides_sent += 1;
    auto sent = send_flood_packet(ext, "TIDE", packet, [&] {
      ext.next_tide_id = end;
      ext.sent_in_tick = saturating_add(ext.sent_in_tick, 1);
    });
    failed = !sent.ok();
  }
  // Keeps the position reached, so the next short tick continues from there.
  ext.next_tide_id = running;
  return FloodEngine::Raised{};
}

FloodActionResult timer_tick_in_receiving_and_sending(FloodFSMExtendedState& ext, FloodFSMEvents, OptArg,
                                                      FloodFSMStates) {
  // Counts down the pause between TIDE passes. A count of 2 goes to 1, then 0, and is cleared on
  // the third tick, after which the short tick starts a new pass from min_tieid.
  if (!ext.tics_2_tide) return FloodEngine::Raised{};
  if (*ext.tics_2_tide > 0) {
    // Clearing the position during the wait makes the next pass begin at min_tieid.
    ext.next_tide_id.reset();
    ext.tics_2_tide = *ext.tics_2_tide - 1;
  } else {
    ext.tics_2_tide.reset();
  }
  ext.io_log.debug("tide tics left {}", optional_form(ext.tics_2_tide));
  return FloodEngine::Raised{};
}

// ---- the machine ---------------------------------------------------------------------

FloodFSM::FloodFSM(const Logger& log, std::string name, FloodFSMExtendedState ext)
    : engine_(std::move(name), S::Init, std::move(ext), log) {
  // A transition the engine refuses to add ends the process, so the table below must be accepted
  // in full.
  auto add = [&](S from, E event, S to, FloodEngine::Action action = {}, std::string tname = {},
                 std::string colour = {}) {
    if (!engine_.add_transition(from, event, to, std::move(action), tname, colour))
      fatal(fmt::format("assertion failed: transition {} --{}--> {}", from, event, to));
  };
  add(S::Init, E::Start, S::InitialLSDBSync);
  // Every event except Start loops on Init with no action, so anything fed before Start is
  // ignored.
  for (auto e : {E::None, E::LSDBEOF, E::TimerTick, E::HundredMilliTimerTick, E::ProcessLSDBTIEChanges,
                 E::ProcessLSDBTIEExpiry, E::ProcessTIEPacket, E::ProcessTIDEPacket, E::ProcessTIREPacket,
                 E::DrainQueues, E::Stop})
    add(S::Init, e, S::Init);
  // Stop returns to Init with no action; the extended state, queues included, is kept as it is.
  add(S::InitialLSDBSync, E::Stop, S::Init);
  add(S::ReceivingAndSending, E::Stop, S::Init);
  // Timers do nothing during the initial sync, so neither TIDEs nor retransmissions run before
  // LSDBEOF.
  add(S::InitialLSDBSync, E::TimerTick, S::InitialLSDBSync, {}, "nothing", "blue");
  add(S::InitialLSDBSync, E::HundredMilliTimerTick, S::InitialLSDBSync, {}, "nothing", "blue");
  add(S::InitialLSDBSync, E::ProcessLSDBTIEChanges, S::InitialLSDBSync, process_lsdbtiechanges_in_initial_lsdbsync,
      "", "green");
  // Clearing the countdown and the position lets the first short tick after LSDBEOF start a TIDE
  // pass from min_tieid.
  add(
      S::InitialLSDBSync, E::LSDBEOF, S::ReceivingAndSending,
      [](FloodFSMExtendedState& ext, E, OptArg, S) -> FloodActionResult {
        ext.msglog.debug("LSDBEOF: rcvd, starting tides");
        ext.tics_2_tide.reset();
        ext.next_tide_id.reset();
        return FloodEngine::Raised{};
      },
      "start_sending_ties", "gold");
  add(S::ReceivingAndSending, E::LSDBEOF, S::ReceivingAndSending, {}, "ignore", "red");
  add(S::ReceivingAndSending, E::ProcessLSDBTIEChanges, S::ReceivingAndSending,
      process_lsdbtiechanges_in_receiving_and_sending, "", "green");
  // Received packets are processed, and queues drained, in both states; only the handling of
  // database changes differs between them.
  for (auto s : {S::ReceivingAndSending, S::InitialLSDBSync}) {
    add(s, E::DrainQueues, s, drain_queues_in_receiving_and_sending, "send_ties_acks_reqs");
    add(s, E::ProcessTIDEPacket, s, process_tidepacket_in_all, "", "green");
    add(s, E::ProcessTIREPacket, s, process_tirepacket_in_all, "", "green");
    add(s, E::ProcessTIEPacket, s, process_tiepacket_in_all, "", "green");
  }
  add(S::ReceivingAndSending, E::TimerTick, S::ReceivingAndSending, timer_tick_in_receiving_and_sending, "tide_tick",
      "blue");
  add(S::ReceivingAndSending, E::HundredMilliTimerTick, S::ReceivingAndSending, timer_short_in_receiving_and_sending,
      "tides_and_rtx", "blue");
}

// Checks the preconditions the machine relies on: a neighbour level, which neighbor_direction
// requires, and a non-zero flooding port. The name is copied before config is moved into the
// state.
Result<std::unique_ptr<FloodFSM>, FloodCreationError> FloodFSM::create(const Logger& log, FloodFSMConfig config) {
  if (!config.neighbor.level)
    return err(FloodCreationError{fmt::format("neighbor {} has no level", config.neighbor.systemid)});
  if (config.neighbor.flood_address.port == 0)
    return err(FloodCreationError{fmt::format("neighbor {} has no flooding port", config.neighbor.systemid)});
  log.debug("{} create flood FSM on {}", config.name, config.neighbor.flood_address);
  std::string name = config.name;
  return std::unique_ptr<FloodFSM>(new FloodFSM(log, std::move(name), FloodFSMExtendedState(log, std::move(config))));
}

FloodResult FloodFSM::feed(FloodFSMEvents event, std::optional<FloodEventArgument> arg) {
  // Engine errors pass through; otherwise the answer is whether sends are waiting under the pacing
  // limit.
  if (auto r = engine_.feed(event, std::move(arg)); !r.ok()) return err(std::move(r).error());
  return queues_need_draining();
}

bool FloodFSM::queues_need_draining() const {
  const auto& ext = engine_.extended();
  // Strictly below the limit, and only when one of the three send phases has work.
  return ext.sent_in_tick < ext.pacing_limit &&
         (!ext.tx_queue.empty() || !ext.req_queue.empty() || ext.has_ackable_entry());
}

// Decode errors, header rejections, packets from anyone but the configured neighbour, and LIE
// content are each logged and dropped with a success result, not an error.
FloodResult FloodFSM::receive(std::span<const uint8_t> datagram, const SocketAddrV4& from) {
  auto& ext = engine_.extended();
  auto decoded = enc::decode_packet(datagram);
  if (!decoded.ok()) {
    ext.log.error("Thrift error on parsing RIFT packet {}", decoded.error().describe());
    return queues_need_draining();
  }
  auto& packet = *decoded;
  if (auto rejected = rift_foundation::check_packet_header(packet.header, ext.own_system_id, ext.own_level,
                                                           std::nullopt, true, false)) {
    ext.log.error("{}: received inconsistent TIE packet: {}", *rejected, packet);
    return queues_need_draining();
  }
  // Only the neighbour may change what this node floods and routes on.
  if (from.ip != ext.neighbor.flood_address.ip || static_cast<uint64_t>(packet.header.sender) != ext.neighbor.systemid) {
    ext.log.error("flooding packet from {} sender {} dropped: the neighbor is {} at {}", from,
                  static_cast<uint64_t>(packet.header.sender), ext.neighbor.systemid, ext.neighbor.flood_address);
    return queues_need_draining();
  }
  FloodFSMEvents event;
  auto& content = packet.content.value;
  if (auto* tie = std::get_if<enc::TIEPacket>(&content)) {
    event = E::ProcessTIEPacket;
    // The packet's content is moved into the queued event; only then does process_events run the
    // handlers.
    engine_.queue(event, FloodEventArgument(std::move(*tie)));
  } else if (auto* tide = std::get_if<enc::TIDEPacket>(&content)) {
    event = E::ProcessTIDEPacket;
    engine_.queue(event, FloodEventArgument(std::move(*tide)));
  } else if (auto* tire = std::get_if<enc::TIREPacket>(&content)) {
    event = E::ProcessTIREPacket;
    engine_.queue(event, FloodEventArgument(std::move(*tire)));
  } else {
    ext.log.warn("ignoring LIE packet received on flood address");
    return queues_need_draining();
  }
  if (auto r = engine_.process_events(); !r.ok()) {
    // One bad TIDE from the neighbour must not take the link down.
    const auto* internal = r.error().internal_error();
    // Only the misordered-TIDE error is absorbed here; any other engine error is returned to the
    // caller.
    if (internal && internal->error == FloodFSMErrors::ProtocolErrorMisorderedElements) {
      ext.log.error("TIDE with misordered headers from {} dropped", ext.neighbor.systemid);
      return queues_need_draining();
    }
    return err(std::move(r).error());
  }
  return queues_need_draining();
}

}  // namespace rift_peering::flood
