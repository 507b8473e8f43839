/*
 * Runs the LIE state machine of one interface: it encodes and sends this node's LIE, decodes and
 * judges received LIEs, keeps the single neighbour they describe and tells the peer thread when a
 * three-way adjacency comes up, goes down or changes. A received datagram enters through
 * lie_received as LieRcvd; process_lie checks its header and content, updates the neighbour record
 * and returns further events that the engine feeds back, so the transitions wired in the LieFSM
 * constructor move the machine between Init, OneWay, TwoWay and ThreeWay. Each raised offer is
 * queued on raised_offers together with an UpdateZTPOffer event, and ztp_offer_update pops the
 * oldest. The cached binary LIE is re-encoded only while rebuildbinarypacket is set, which every
 * change to level, hal, hal systems or neighbour sets. Timer ticks advance timer_tics, send a LIE
 * and, from TwoWay on, test holdtime expiry against the tic of the last accepted LIE.
 */
#include "rift_peering/lie.hpp"

#include <array>
#include <chrono>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/header_check.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_peering::lie {

using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::PacketHeaderRejection;
using rift_foundation::TOP_OF_FABRIC_LEVEL;
using rift_foundation::ipc::to_debug_string;
using rift_foundation::models::encoding::LIEPacket;
using rift_foundation::models::encoding::PacketHeader;
using rift_foundation::models::encoding::ProtocolPacket;
using rift_foundation::models::statistics::MilliSecsTimeStamp;
using Kind = PacketHeaderRejection::Kind;

namespace {

// to_string indexes this with the enum's numeric value, so the names must stay in enumerator
// order; .at throws on a value past the end.
constexpr std::array<std::string_view, 4> STATE_NAMES = {"Init", "OneWay", "TwoWay", "ThreeWay"};
// Indexed by the LieEvents value like STATE_NAMES; a list longer than LIE_EVENT_COUNT does not
// compile, while a shorter one leaves empty names at the end.
constexpr std::array<std::string_view, LIE_EVENT_COUNT> EVENT_NAMES = {
    "None",          "Start",           "Stop",
    "TimerTick",     "LevelChanged",    "HALChanged",
    "HATChanged",    "HALSChanged",     "LieRcvd",
    "NewNeighbor",   "ValidReflection", "NeighborDroppedReflection",
    "NeighborChangedLevel", "UnacceptableHeader", "NeighborChangedMinorFields",
    "HoldtimeExpired", "MultipleNeighbors", "LIECorrupt",
    "SendLie",       "UpdateZTPOffer"};
// Indexed by the LieErrors value, so the order must match the enumerators.
constexpr std::array<std::string_view, 7> ERROR_NAMES = {"CannotFormatLie",
                                                         "WrongTransitionArgumentType",
                                                         "CannotEnterThreeWayWithoutNeighbor",
                                                         "CannotExitThreeWayWithoutPreviousNeighbor",
                                                         "CannotProcessChangeWithoutNeighbor",
                                                         "CannotEnterThreeWayWithoutLevel",
                                                         "CannotSendtoPeering"};

// The header level is optional on the wire; an absent level stays absent rather than becoming 0.
std::optional<uint16_t> wire_level(const PacketHeader& h) {
  if (!h.level) return std::nullopt;
  return static_cast<uint16_t>(*h.level);
}

// True only when both levels are known and the neighbour's is strictly lower: theirs 1 and mine 2
// gives true, while either one unknown gives false.
bool lower_level(std::optional<uint16_t> theirs, std::optional<uint16_t> mine) {
  return theirs && mine && *theirs < *mine;
}

// The duration is left empty when the LIE says it is not an offer; a missing flag counts as an
// offer, so a holdtime of 3 gives a duration of 3 s. southbound follows lower_level against the
// node's own level.
ZTPUpdatedOffer offer_from_lie(const PacketHeader& h, const LIEPacket& l, LieStates state,
                               std::optional<uint16_t> own_level) {
  ZTPUpdatedOffer offer;
  offer.donor = static_cast<uint64_t>(h.sender);
  offer.level = wire_level(h);
  if (!l.not_a_ztp_offer.value_or(false)) offer.duration = std::chrono::seconds(l.holdtime);
  offer.threeway = state == LieStates::ThreeWay;
  offer.southbound = lower_level(offer.level, own_level);
  return offer;
}

// The offer of a held neighbour record, read under its lock.
ZTPUpdatedOffer offer_from_record(const NeighborRef& n, bool threeway, std::optional<uint16_t> own_level) {
  return n.with([&](const Neighbor& r) {
    ZTPUpdatedOffer offer;
    offer.donor = r.systemid;
    offer.level = r.level;
    offer.duration = r.holdtime;
    offer.threeway = threeway;
    offer.southbound = lower_level(r.level, own_level);
    return offer;
  });
}

// The offer and its event are pushed together, so every UpdateZTPOffer without an argument finds
// one queued offer for ztp_offer_update to pop.
void raise_offer(LieFSMExtendedState& ext, ZTPUpdatedOffer offer, Raised& events) {
  ext.raised_offers.push_back(std::move(offer));
  events.push_back(LieEvents::UpdateZTPOffer);
}

// Wraps a LieErrors value as an internal engine error tagged with the event and state it arose in.
LieFSMError fail(LieEvents event, LieStates state, LieErrors e) { return LieFSMError::internal(event, state, e); }

// Forces a re-encode, moves the neighbour to previous_neighbor and forgets the last refresh tic,
// so test_holdtime cannot fire until a new LIE is accepted.
void cleanup(LieFSMExtendedState& ext) {
  ext.rebuildbinarypacket = true;
  clear_neighbor(ext);
  ext.last_holdtime_refresh_tic.reset();
}

// A failed send is only logged, so a closed peer channel never aborts the state change that
// triggered it.
void send_adjacency(LieFSMExtendedState& ext, FromLIE_FSMMessage message, std::string_view kind) {
  if (auto r = ext.peer_channel.send(std::move(message)); !r.ok()) {
    ext.log.error("cannot send adjacency {:?} notification: {:?}", kind,
                  rift_foundation::ComponentError<FromLIE_FSMMessage>(std::move(r).error()).debug());
  }
}

// The reason, printed like a header rejection, why a LIE's own content makes
// it unusable: a holdtime under a second, or a flooding port of 0.
std::optional<std::string> invalid_lie_content(const LIEPacket& l) {
  // A holdtime of 0 or below is refused here, before any header rejection that would otherwise
  // reset the adjacency.
  if (l.holdtime < 1) return fmt::format("HoldtimeTooShort({})", l.holdtime);
  if (l.flood_port == 0) return std::string("FloodPortZero");
  return std::nullopt;
}

}  // namespace

std::string_view to_string(LieStates s) { return STATE_NAMES.at(static_cast<std::size_t>(s)); }
std::string_view to_string(LieEvents e) { return EVENT_NAMES.at(static_cast<std::size_t>(e)); }
std::string_view to_string(LieErrors e) { return ERROR_NAMES.at(static_cast<std::size_t>(e)); }

// Every field zero, empty or false; the base for both the node's own record and each neighbour
// built from a LIE.
Neighbor empty_neighbor(UniqueSystemID id) {
  return Neighbor{id,           0, SocketAddrV4{}, std::nullopt, std::nullopt, 0,     0,
                  std::chrono::nanoseconds(0), std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, false};
}

// extensive_log is a child logger tagged with the LIE trace detail; the per-packet lines of
// process_lie and sendlie go there.
LieFSMExtendedState::LieFSMExtendedState(const Logger& logger, Neighbor self, LieTransmit transmit,
                                         rift_foundation::runtime::Sender<FromLIE_FSMMessage> channel,
                                         SocketAddrV4 tx_addr)
    : log(logger),
      extensive_log(logger.child("extensive", rift_foundation::ipc::to_string(rift_foundation::ipc::TraceDetail::Lies))),
      myself(std::move(self)),
      lie_socket(std::move(transmit)),
      peer_channel(std::move(channel)),
      lie_tx_addr(tx_addr) {}

// ---- neighbour bookkeeping ----------------------------------------------------

void change_neighbor(LieFSMExtendedState& ext, NeighborRef next) {
  ext.log.debug("change neighbor: new {} vs. last seen {}", next.to_string(),
                ext.neighbor ? ext.neighbor->to_string() : std::string("None"));
  // The replaced record becomes previous_neighbor, so sendlie and adjacency_down can still reach
  // the last neighbour once it has been replaced.
  ext.previous_neighbor = std::move(ext.neighbor);
  ext.neighbor = std::move(next);
}

void clear_neighbor(LieFSMExtendedState& ext) {
  // Without a neighbour this does nothing, so previous_neighbor keeps the older record instead of
  // being overwritten by an empty one.
  if (!ext.neighbor) return;
  ext.log.debug("clear neighbor: last {}", ext.neighbor->to_string());
  ext.previous_neighbor = std::move(ext.neighbor);
  ext.neighbor.reset();
}

// The flood address is the datagram's source IP with the LIE's flood port; cost and bandwidth come
// from this interface, remote_linkid is this side's link id and local_linkid is the id the
// neighbour put in its LIE.
NeighborRef neighbor_from_lie(const PacketHeader& header, const LIEPacket& lie, const SocketAddrV4& from,
                              uint32_t cost, int32_t bandwidth, uint32_t local_linkid) {
  Neighbor n = empty_neighbor(UniqueSystemID(0));
  n.systemid = static_cast<uint64_t>(header.sender);
  n.name = lie.name;
  n.holdtime = std::chrono::seconds(lie.holdtime);
  if (lie.nonce) n.nonce = static_cast<uint64_t>(*lie.nonce);
  n.flood_address = SocketAddrV4{from.ip, static_cast<uint16_t>(lie.flood_port)};
  n.cost = cost;
  n.bandwidth = bandwidth;
  n.remote_linkid = local_linkid;
  n.local_linkid = static_cast<uint32_t>(lie.local_id);
  if (lie.pod) n.pod = static_cast<uint32_t>(*lie.pod);
  n.level = wire_level(header);
  n.capabilities = lie.capabilities;
  n.not_a_ztp_offer = lie.not_a_ztp_offer.value_or(false);
  auto ref = NeighborRef::create(std::move(n));
  // The record's id is only known once NeighborRef::create has made the handle, so it is written
  // back under the lock.
  ref.with([&](Neighbor& r) { r.id = ref.id(); });
  return ref;
}

// Returns {rebuild, clear} and appends events. OneWay: nothing. No reflection:
// NeighborDroppedReflection, but only in ThreeWay. A reflection naming another system or link id:
// MultipleNeighbors, rebuild and clear. A correct reflection: nothing in ThreeWay, ValidReflection
// and rebuild in TwoWay.
std::pair<bool, bool> check_reflection(const LieFSMExtendedState& ext, LieStates state, uint64_t own_systemid,
                                       uint32_t own_linkid, const LIEPacket& lie, Raised& events) {
  if (state == LieStates::OneWay) return {false, false};
  if (!lie.neighbor) {
    if (state == LieStates::ThreeWay) events.push_back(LieEvents::NeighborDroppedReflection);
    ext.log.debug("no reflection from neighbor in {}", state);
    if (ext.extensive_log.enabled(rift_foundation::runtime::Level::Debug))
      ext.extensive_log.debug("{}", to_debug_string(lie));
    return {false, false};
  }
  const auto& reflected = *lie.neighbor;
  if (static_cast<uint64_t>(reflected.originator) != own_systemid ||
      static_cast<uint32_t>(reflected.remote_id) != own_linkid) {
    ext.log.debug("received itself incorrectly reflected {}/{}, rebuild packet", reflected.originator,
                  reflected.remote_id);
    events.push_back(LieEvents::MultipleNeighbors);
    return {true, true};
  }
  if (state == LieStates::ThreeWay) return {false, false};
  ext.log.debug("received reflection first time, rebuild packet");
  events.push_back(LieEvents::ValidReflection);
  return {true, false};
}

// ---- reception -------------------------------------------------------------------

ActionResult process_lie(LieFSMExtendedState& ext, LieEvents event, std::optional<LieEventArgument> arg,
                         LieStates state) {
  const PacketArgument* packet = arg ? std::get_if<PacketArgument>(&*arg) : nullptr;
  // Any argument other than a packet with a buffer is an error of the machine, not a dropped LIE.
  if (!packet || !packet->buffer) return rift_foundation::err(fail(event, state, LieErrors::WrongTransitionArgumentType));
  Raised events;
  // Counted before decoding, so undecodable datagrams show up in lies_received too.
  ext.statistics.lies_received += 1;

  auto decoded = rift_foundation::models::encoding::decode_packet(packet->buffer->bytes());
  // A datagram that does not decode is dropped with no events and does not refresh the holdtime.
  if (!decoded.ok()) {
    ext.log.error("Thrift error on parsing LIEPacket {}", decoded.error().describe());
    return events;
  }
  const ProtocolPacket& p = *decoded;
  const PacketHeader& h = p.header;
  const LIEPacket* l = std::get_if<LIEPacket>(&p.content.value);
  const uint64_t own = ext.myself.systemid;

  const auto rejection = rift_foundation::check_packet_header(h, own, ext.myself.level, ext.hat, true, true);
  // Dropped silently and not counted as corrupt, since it is no neighbour's LIE.
  if (rejection && rejection->kind == Kind::RemoteUsesOurOwnSystemID) {
    // The node's own LIE, come back where transmit and receive ports are equal.
    ext.extensive_log.debug("own LIE looped back from {}", packet->from);
    return events;
  }
  // Counts the LIE as corrupt and returns the events gathered so far, which are still none, so the
  // adjacency is neither refreshed nor reset.
  auto drop_invalid = [&](const std::string& reason) {
    ext.statistics.corrupt_lies_received += 1;
    ext.log.error("invalid LIE dropped: {} from {}", reason, h.sender);
    return events;
  };
  if (rejection && (rejection->kind == Kind::WrongMajorVersion || rejection->kind == Kind::IllegalSystemID)) {
    return drop_invalid(rejection->to_string());
  }
  // Content is judged before the remaining header rejections, so a LIE with an unacceptable level
  // and a zero flood port is dropped instead of resetting the adjacency.
  if (l) {
    if (auto reason = invalid_lie_content(*l)) return drop_invalid(*reason);
  }

  if (rejection) {
    // Only the kinds below can reach this point; any other rejection kind is treated as a fatal
    // internal error.
    switch (rejection->kind) {
      // A horizontal link raises UnacceptableHeader but raises no offer and keeps the neighbour
      // record.
      case Kind::EastWestLinkUnsupported:
        ext.log.warn("horizontal links not supported, received from {}", h.sender);
        events.push_back(LieEvents::UnacceptableHeader);
        return events;
      case Kind::UnacceptableHeaderLevel:
      case Kind::RemoteUndefinedLevel:
      case Kind::LeafAndRemoteLevelLowerThanHAT:
      // These rejections still raise an offer, then drop the neighbour and raise
      // UnacceptableHeader; from TwoWay or ThreeWay that moves to OneWay, whose entry runs
      // cleanup.
      case Kind::LocalLevelUndefined: {
        ext.extensive_log.debug("neighbor LIE resets adjacency: {}", rejection->to_string());
        if (l) {
          // A level beyond the top of the fabric is no level: never offered.
          const auto level = wire_level(h);
          if (!level || *level <= TOP_OF_FABRIC_LEVEL) raise_offer(ext, offer_from_lie(h, *l, state, ext.myself.level), events);
        } else {
          // A rejected header with non-LIE content counts as corrupt; the neighbour is still
          // cleared below.
          ext.statistics.corrupt_lies_received += 1;
          ext.log.error("Packet without LIE content dropped from {}", h.sender);
        }
        clear_neighbor(ext);
        events.push_back(LieEvents::UnacceptableHeader);
        return events;
      }
      default:
        rift_foundation::runtime::fatal("internal error: entered unreachable code");
    }
  }

  // An accepted header with non-LIE content is logged but not counted as corrupt.
  if (!l) {
    ext.log.error("unexpected packet content on LIEPacket port from {}", h.sender);
    return events;
  }

  // Only an accepted LIE keeps the adjacency alive.
  ext.last_holdtime_refresh_tic = ext.timer_tics;
  ext.extensive_log.debug("rcvd LIE");
  // Raised on every accepted LIE before any neighbour event, so UpdateZTPOffer leads the returned
  // list.
  raise_offer(ext, offer_from_lie(h, *l, state, ext.myself.level), events);

  // A change to or from an absent level also counts as a level change.
  std::optional<int16_t> seen_level = h.level;
  if (seen_level != ext.statistics.neighbor_current_level) {
    ext.statistics.neighbor_current_level = seen_level;
    ext.statistics.neighbor_level_changes += 1;
  }

  const uint64_t sender = static_cast<uint64_t>(h.sender);
  const uint32_t own_linkid = ext.myself.local_linkid;
  if (ext.neighbor) {
    bool same = false;
    bool level_changed = false;
    bool minors_changed = false;
    std::string old_record;
    // Holdtime and the offer flag are rewritten in place before the sender is compared; the other
    // fields are only compared.
    ext.neighbor->with([&](Neighbor& n) {
      n.holdtime = std::chrono::seconds(l->holdtime);
      n.not_a_ztp_offer = l->not_a_ztp_offer.value_or(false);
      same = n.systemid == sender;
      if (!same) {
        ext.log.debug("{} sees originator {} different from stored neighbor {}, rebuild packet", own, sender,
                      n.systemid);
        return;
      }
      // The level alone decides a reset; flood port, name and the neighbour's link id count as
      // minor fields that keep the adjacency.
      level_changed = n.level != wire_level(h);
      minors_changed = n.flood_address.port != static_cast<uint16_t>(l->flood_port) || n.name != l->name ||
                       n.local_linkid != static_cast<uint32_t>(l->local_id);
      if (minors_changed) old_record = to_debug_string(n);
    });
    // A different sender drops the stored neighbour and raises MultipleNeighbors; no reflection is
    // checked for this LIE.
    if (!same) {
      clear_neighbor(ext);
      events.push_back(LieEvents::MultipleNeighbors);
      ext.rebuildbinarypacket = true;
      return events;
    }
    if (level_changed) {
      clear_neighbor(ext);
      events.push_back(LieEvents::NeighborChangedLevel);
      ext.rebuildbinarypacket = true;
      return events;
    }
    if (minors_changed) {
      ext.log.debug("sees different neighbor flood port/local port or name, rebuild packet: {} ", old_record);
      // The fresh record replaces the stored one, which moves to previous_neighbor.
      change_neighbor(ext, neighbor_from_lie(h, *l, packet->from, ext.myself.cost, ext.myself.bandwidth, own_linkid));
      ext.rebuildbinarypacket = true;
    }
    Raised reflection;
    // The reflection is checked into its own list so NeighborChangedMinorFields, when raised,
    // comes before the reflection events.
    const auto [rebuild, clear] = check_reflection(ext, state, own, own_linkid, *l, reflection);
    // A neighbour dropped by this same LIE has no changes to announce: in
    // three-way the change notice would find no neighbour and end the thread.
    if (minors_changed && !clear) events.push_back(LieEvents::NeighborChangedMinorFields);
    events.insert(events.end(), reflection.begin(), reflection.end());
    if (clear) clear_neighbor(ext);
    if (rebuild) ext.rebuildbinarypacket = true;
    return events;
  }

  // The first accepted LIE with no stored neighbour creates one; from OneWay NewNeighbor moves to
  // TwoWay.
  change_neighbor(ext, neighbor_from_lie(h, *l, packet->from, ext.myself.cost, ext.myself.bandwidth, own_linkid));
  events.push_back(LieEvents::NewNeighbor);
  ext.rebuildbinarypacket = true;
  // Only the clear flag matters here, since the packet is already marked for rebuild; in OneWay
  // check_reflection returns nothing.
  if (check_reflection(ext, state, own, own_linkid, *l, events).second) clear_neighbor(ext);
  return events;
}

// ---- sending ---------------------------------------------------------------------

ActionResult sendlie(LieFSMExtendedState& ext, LieEvents event, LieStates state) {
  // Encoding happens only when something changed; otherwise the last encoded bytes are sent again.
  if (ext.rebuildbinarypacket) {
    const auto& holder = ext.neighbor ? ext.neighbor : ext.previous_neighbor;
    // The LIE claims not to be an offer when the current, or else previous, neighbour's system id
    // is in hal_systems: with hal_systems {7} and a neighbour whose system id is 7 the flag is
    // true.
    const bool not_an_offer =
        holder && holder->with([&](const Neighbor& n) { return ext.hal_systems.count(n.systemid) > 0; });
    ext.log.debug("rebuilding lie packet mylevel: {} hals: {} not_an_offer: {}", to_debug_string(ext.myself.level),
                  to_debug_string(ext.hal_systems), not_an_offer);
    ProtocolPacket packet;
    packet.header.major_version = 9;
    packet.header.minor_version = 0;
    packet.header.sender = static_cast<int64_t>(ext.myself.systemid);
    if (ext.myself.level) packet.header.level = static_cast<int16_t>(*ext.myself.level);
    LIEPacket lie;
    lie.local_id = static_cast<int32_t>(ext.myself.local_linkid);
    lie.flood_port = static_cast<int16_t>(ext.myself.flood_address.port);
    // Only a current neighbour is reflected, so after cleanup the LIE carries no reflection.
    if (ext.neighbor) {
      // Reflects the neighbour's system id and the link id it sent; the receiver's
      // check_reflection compares them with its own system id and link id.
      lie.neighbor = ext.neighbor->with([](const Neighbor& n) {
        return rift_foundation::models::encoding::Neighbor{static_cast<int64_t>(n.systemid),
                                                           static_cast<int32_t>(n.local_linkid)};
      });
    }
    if (ext.myself.pod) lie.pod = static_cast<int32_t>(*ext.myself.pod);
    if (ext.myself.nonce) lie.nonce = static_cast<int64_t>(*ext.myself.nonce);
    // The holdtime goes out in whole seconds, truncated by the cast.
    lie.holdtime = static_cast<int16_t>(std::chrono::duration_cast<std::chrono::seconds>(ext.myself.holdtime).count());
    lie.not_a_ztp_offer = not_an_offer;
    packet.content.value = std::move(lie);
    // On a failed encode the flag stays set, so the next call tries to encode again.
    if (auto r = rift_foundation::models::encoding::encode_packet(packet, ext.binarypacket); !r.ok()) {
      ext.log.error("cannot format lie: {}", r.error().describe());
      return rift_foundation::err(fail(event, state, LieErrors::CannotFormatLie));
    }
  }
  ext.rebuildbinarypacket = false;
  const auto bytes = ext.binarypacket.bytes();
  ext.statistics.lies_transmitted += 1;
  ext.extensive_log.debug("sending lie in {}", state);
  // A failed send is only logged; lies_transmitted has already been counted.
  if (auto r = ext.lie_socket(bytes, ext.lie_tx_addr); !r.ok()) ext.log.error("cannot send lie: {}", r.error().to_string());
  return Raised{};
}

// ---- the machine -------------------------------------------------------------------

namespace {

// Each tick asks for one LIE through SendLie.
ActionResult tick(LieFSMExtendedState& ext) {
  ext.timer_tics += 1;
  return Raised{LieEvents::SendLie};
}

// Without a recorded refresh there is no expiry. The limit is the neighbour's holdtime, else
// DEFAULT_HOLDTIME: with the last refresh at tic 10 and a holdtime of 3, tic 13 passes and tic 14
// raises HoldtimeExpired.
ActionResult test_holdtime(LieFSMExtendedState& ext) {
  auto raised = tick(ext);
  if (!ext.last_holdtime_refresh_tic) return raised;
  uint32_t holdtime = DEFAULT_HOLDTIME;
  if (ext.neighbor) {
    holdtime = ext.neighbor->with([](const Neighbor& n) {
      return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(n.holdtime).count());
    });
  }
  if (*ext.last_holdtime_refresh_tic + holdtime < ext.timer_tics) raised->push_back(LieEvents::HoldtimeExpired);
  return raised;
}

// Null when the argument is missing or holds another alternative.
template <class A>
const A* argument(const std::optional<LieEventArgument>& arg) {
  return arg ? std::get_if<A>(&*arg) : nullptr;
}

// In OneWay the new level goes out at once; TwoWay and ThreeWay move to OneWay, whose entry sends
// a LIE, and Init sends nothing.
ActionResult process_level_change(LieFSMExtendedState& ext, LieEvents event, std::optional<LieEventArgument> arg,
                                  LieStates state) {
  const auto* a = argument<LevelArgument>(arg);
  if (!a) return rift_foundation::err(fail(event, state, LieErrors::WrongTransitionArgumentType));
  ext.log.debug("level changed: {}", to_debug_string(a->level));
  ext.myself.level = a->level;
  ext.rebuildbinarypacket = true;
  ext.statistics.own_current_level =
      a->level ? std::optional<int16_t>(static_cast<int16_t>(*a->level)) : std::nullopt;
  ext.statistics.own_level_changes += 1;
  if (state == LieStates::OneWay) return Raised{LieEvents::SendLie};
  return Raised{};
}

// Marks the packet for rebuild but does not send; the next tick carries the change.
ActionResult process_hal_change(LieFSMExtendedState& ext, LieEvents event, std::optional<LieEventArgument> arg,
                                LieStates state) {
  const auto* a = argument<LevelArgument>(arg);
  if (!a) return rift_foundation::err(fail(event, state, LieErrors::WrongTransitionArgumentType));
  ext.log.debug("hal changed: {}", to_debug_string(a->level));
  ext.hal = a->level;
  ext.rebuildbinarypacket = true;
  return Raised{};
}

// The hat only feeds the header check of received LIEs, so the own packet is not rebuilt.
ActionResult process_hat_change(LieFSMExtendedState& ext, LieEvents event, std::optional<LieEventArgument> arg,
                                LieStates state) {
  const auto* a = argument<LevelArgument>(arg);
  if (!a) return rift_foundation::err(fail(event, state, LieErrors::WrongTransitionArgumentType));
  ext.log.debug("hat changed: {}", to_debug_string(a->level));
  ext.hat = a->level;
  return Raised{};
}

// hal systems decide the not_a_ztp_offer flag in sendlie, hence the rebuild.
ActionResult process_hals_change(LieFSMExtendedState& ext, LieEvents event, std::optional<LieEventArgument> arg,
                                 LieStates state) {
  auto* a = arg ? std::get_if<HALSystemsArgument>(&*arg) : nullptr;
  if (!a) return rift_foundation::err(fail(event, state, LieErrors::WrongTransitionArgumentType));
  ext.log.debug("hal systems changed: {}", to_debug_string(a->systems));
  ext.hal_systems = std::move(a->systems);
  ext.rebuildbinarypacket = true;
  return Raised{};
}

// An explicit offer argument wins; with no argument the oldest raised offer is popped; any other
// argument, or an empty queue, is an error. A failed send is an error here, unlike the adjacency
// notices.
ActionResult ztp_offer_update(LieFSMExtendedState& ext, LieEvents event, std::optional<LieEventArgument> arg,
                              LieStates state) {
  ZTPUpdatedOffer offer;
  if (const auto* a = argument<OfferArgument>(arg)) {
    offer = a->offer;
  } else if (!arg && !ext.raised_offers.empty()) {
    offer = std::move(ext.raised_offers.front());
    ext.raised_offers.pop_front();
  } else {
    return rift_foundation::err(fail(event, state, LieErrors::WrongTransitionArgumentType));
  }
  if (auto r = ext.peer_channel.send(FromLIE_FSMMessage::ZTPUpdatedOffer{offer}); !r.ok()) {
    ext.log.error("cannot send newest ztp ffer notification: {}",
                  rift_foundation::ComponentError<FromLIE_FSMMessage>(std::move(r).error()).display());
    return rift_foundation::err(fail(event, state, LieErrors::CannotSendtoPeering));
  }
  return Raised{};
}

// Needs a current neighbour, since the notice carries a weak handle to it; a send failure is only
// logged.
ActionResult notify_change_minors(LieFSMExtendedState& ext, LieEvents event, LieStates state) {
  if (!ext.neighbor) return rift_foundation::err(fail(event, state, LieErrors::CannotProcessChangeWithoutNeighbor));
  if (auto r = ext.peer_channel.send(FromLIE_FSMMessage::AdjChanged{ext.neighbor->downgrade()}); !r.ok()) {
    ext.log.error("cannot send adjacency change notification: {}",
                  rift_foundation::ComponentError<FromLIE_FSMMessage>(std::move(r).error()).display());
  }
  return Raised{};
}

// The up is counted before the neighbour check, so a failing entry still shows in three_way_ups.
ActionResult adjacency_up(LieFSMExtendedState& ext) {
  ext.log.debug("addjacency 3-way {}", "up");
  ext.statistics.last_up_down_timestamp = MilliSecsTimeStamp::now();
  ext.statistics.three_way_ups += 1;
  if (!ext.neighbor) {
    return rift_foundation::err(
        fail(LieEvents::None, LieStates::ThreeWay, LieErrors::CannotEnterThreeWayWithoutNeighbor));
  }
  send_adjacency(ext, FromLIE_FSMMessage::AdjUp{ext.neighbor->downgrade()}, "AdjUp");
  Raised raised;
  raise_offer(ext, offer_from_record(*ext.neighbor, true, ext.myself.level), raised);
  return raised;
}

// Falls back to previous_neighbor because the transition that left ThreeWay often cleared the
// neighbour before this exit runs.
ActionResult adjacency_down(LieFSMExtendedState& ext) {
  ext.log.debug("addjacency 3-way {}", "down");
  ext.statistics.last_up_down_timestamp = MilliSecsTimeStamp::now();
  ext.statistics.three_way_downs += 1;
  const auto& held = ext.neighbor ? ext.neighbor : ext.previous_neighbor;
  ActionResult result = Raised{};
  if (!held) {
    ext.log.error("no neighbor on 3-way transition exit");
    result = rift_foundation::err(
        fail(LieEvents::None, LieStates::ThreeWay, LieErrors::CannotExitThreeWayWithoutPreviousNeighbor));
  } else {
    send_adjacency(ext, FromLIE_FSMMessage::AdjDown{held->downgrade()}, "AdjDown");
    Raised raised;
    raise_offer(ext, offer_from_record(*held, false, ext.myself.level), raised);
    result = std::move(raised);
  }
  ext.rebuildbinarypacket = true;
  // A LIE without reflection goes out at once; an error from that send replaces the result of the
  // notice.
  if (auto sent = sendlie(ext, LieEvents::Stop, LieStates::ThreeWay); !sent.ok()) return sent;
  return result;
}

}  // namespace

LieFSM::LieFSM(const Logger& log, const std::string& interface_name,
               rift_foundation::runtime::Sender<FromLIE_FSMMessage> peer_channel, LieTransmit lie_socket,
               uint64_t own_systemid, std::optional<bool> flood_reduction,
               std::optional<rift_foundation::models::encoding::LeafIndications> leaf_indications,
               const Interface& intf)
    : engine_(interface_name, LieStates::Init,
              LieFSMExtendedState(
                  log,
                  [&] {
                    // The own record gets a fresh UniqueSystemID, separate from any neighbour
                    // record.
                    Neighbor me = empty_neighbor(UniqueSystemID::next());
                    me.systemid = own_systemid;
                    me.name = intf.parameters().interface_name;
                    me.holdtime = std::chrono::seconds(DEFAULT_HOLDTIME);
                    me.flood_address = intf.flood_server_addr();
                    me.cost = static_cast<uint32_t>(intf.distance());
                    me.bandwidth = intf.bandwidth();
                    me.local_linkid = static_cast<uint32_t>(intf.local_link_id());
                    me.capabilities =
                        rift_foundation::models::encoding::NodeCapabilities{flood_reduction, leaf_indications};
                    me.not_a_ztp_offer = true;
                    return me;
                  }(),
                  std::move(lie_socket), std::move(peer_channel), intf.lie_tx_addr()),
              log) {
  using S = LieStates;
  using E = LieEvents;
  using Ext = LieFSMExtendedState;
  using Arg = std::optional<LieEventArgument>;
  constexpr std::array<S, 4> all = {S::Init, S::OneWay, S::TwoWay, S::ThreeWay};
  constexpr std::array<S, 3> up = {S::OneWay, S::TwoWay, S::ThreeWay};
  // Wraps every action that leaves ThreeWay with an info line naming the causing event; an absent
  // target means the state stays the same.
  auto add = [&](S from, E event, std::optional<S> to, LieEngine::Action action, std::string name) {
    if (from == S::ThreeWay && to && *to != S::ThreeWay) {
      // Every lost adjacency is a line at the default verbosity, with the
      // event that ended it (the exit action only sees the machine's None).
      action = [inner = std::move(action)](Ext& x, E cause, Arg arg, S old) -> ActionResult {
        x.log.info("adjacency on {} down: {}", x.myself.name.value_or(""), to_string(cause));
        // The wrapped action may be empty, in which case only the log line remains.
        if (!inner) return Raised{};
        return inner(x, cause, std::move(arg), old);
      };
    }
    RIFT_ASSERT(engine_.add_transition(from, event, to.value_or(from), std::move(action), std::move(name)));
  };
  const auto same = std::nullopt;

  add(S::Init, E::Start, S::OneWay, {}, "");
  // Before Start these events are absorbed without any action.
  for (E e : {E::TimerTick, E::LieRcvd, E::SendLie, E::HoldtimeExpired}) add(S::Init, e, same, {}, "ignore");
  // Stop from any state cleans up and sends one LIE without a reflection before returning to Init.
  for (S s : all) {
    add(s, E::Stop, S::Init,
        [](Ext& x, E event, Arg, S old) {
          cleanup(x);
          return sendlie(x, event, old);
        },
        "clean_send_lie");
  }
  for (S s : up) {
    add(s, E::SendLie, same, [](Ext& x, E event, Arg, S old) { return sendlie(x, event, old); }, "");
    add(s, E::LieRcvd, same, process_lie, "process_lie");
  }
  // OneWay has no neighbour, so its tick skips the holdtime test.
  add(S::OneWay, E::TimerTick, same, [](Ext& x, E, Arg, S) { return tick(x); }, "");
  for (S s : {S::TwoWay, S::ThreeWay})
    add(s, E::TimerTick, same, [](Ext& x, E, Arg, S) { return test_holdtime(x); }, "test_holdtime_expiry");
  // The LIE sent right after NewNeighbor already reflects the new neighbour.
  add(S::OneWay, E::NewNeighbor, S::TwoWay, [](Ext&, E, Arg, S) { return ActionResult(Raised{E::SendLie}); },
      "send_immediate_lie");
  add(S::OneWay, E::HoldtimeExpired, same, {}, "");
  add(S::OneWay, E::UnacceptableHeader, same, {}, "");
  // Entering ThreeWay runs adjacency_up; leaving it runs adjacency_down.
  add(S::TwoWay, E::ValidReflection, S::ThreeWay, {}, "");
  add(S::TwoWay, E::NeighborChangedMinorFields, same, {}, "");
  add(S::ThreeWay, E::NeighborChangedMinorFields, same,
      [](Ext& x, E event, Arg, S old) { return notify_change_minors(x, event, old); }, "notify_change_minors");
  add(S::ThreeWay, E::NeighborDroppedReflection, S::TwoWay, {}, "");
  // Each of these losses lands in OneWay, whose entry action clears the neighbour and sends a LIE.
  for (S s : {S::TwoWay, S::ThreeWay})
    for (E e : {E::HoldtimeExpired, E::NeighborChangedLevel, E::UnacceptableHeader, E::MultipleNeighbors})
      add(s, e, S::OneWay, {}, "");
  add(S::Init, E::LevelChanged, S::Init, process_level_change, "update_level");
  add(S::OneWay, E::LevelChanged, S::OneWay, process_level_change, "update_level_send_lie");
  for (S s : {S::TwoWay, S::ThreeWay}) add(s, E::LevelChanged, S::OneWay, process_level_change, "update_level");
  for (S s : all) {
    add(s, E::HALSChanged, same, process_hals_change, "update_hal_systems");
    add(s, E::HALChanged, same, process_hal_change, "update_hal");
    add(s, E::HATChanged, same, process_hat_change, "update_hat");
    add(s, E::UpdateZTPOffer, same, ztp_offer_update, "offer_update_to_ztp");
  }

  // Any entry into OneWay, from Start or after a loss, resets the neighbour state and sends a LIE
  // at once.
  RIFT_ASSERT(engine_.add_entry(
      S::OneWay,
      [](Ext& x, E, Arg, S) {
        cleanup(x);
        return ActionResult(Raised{E::SendLie});
      },
      "cleanup_and_empty_lie"));
  RIFT_ASSERT(engine_.add_entry(S::ThreeWay, [](Ext& x, E, Arg, S) { return adjacency_up(x); }, "send_adj_up"));
  RIFT_ASSERT(engine_.add_exit(S::ThreeWay, [](Ext& x, E, Arg, S) { return adjacency_down(x); }, "send_adj_down"));
}

Result<void, LieFSMError> LieFSM::start() { return engine_.feed(LieEvents::Start); }
Result<void, LieFSMError> LieFSM::stop() { return engine_.feed(LieEvents::Stop); }
Result<void, LieFSMError> LieFSM::timer_tick() { return engine_.feed(LieEvents::TimerTick); }

Result<void, LieFSMError> LieFSM::lie_received(std::shared_ptr<PacketBuffer> datagram, const SocketAddrV4& from) {
  return engine_.feed(LieEvents::LieRcvd, PacketArgument{from, std::move(datagram)});
}

// Queues one event per differing field, in the order level, hal, hat, hal systems, and returns how
// many: an offer differing only in hat yields 1. Absent hal systems compare as an empty set.
Result<std::size_t, LieFSMError> LieFSM::ztp_update(const ZTPBestOffer& offer) {
  const auto& ext = engine_.extended();
  std::vector<LieEngine::Queued> events;
  if (offer.derived_level != ext.myself.level) events.emplace_back(LieEvents::LevelChanged, LevelArgument{offer.derived_level});
  if (offer.hal != ext.hal) events.emplace_back(LieEvents::HALChanged, LevelArgument{offer.hal});
  if (offer.hat != ext.hat) events.emplace_back(LieEvents::HATChanged, LevelArgument{offer.hat});
  std::set<uint64_t> systems;
  if (offer.hal_systems) systems.insert(offer.hal_systems->begin(), offer.hal_systems->end());
  if (systems != ext.hal_systems) events.emplace_back(LieEvents::HALSChanged, HALSystemsArgument{std::move(systems)});
  const std::size_t n = events.size();
  if (auto r = engine_.process_events(std::move(events)); !r.ok()) return rift_foundation::err(std::move(r).error());
  return n;
}

}  // namespace rift_peering::lie
