/*
 * Runs the peering side of one link on its own thread. `create` binds the LIE transmit and receive
 * sockets, joins the interface's LIE multicast group and builds the LIE state machine, a poll and
 * a timer; `run` must come after it. `run` draws the poll tokens, registers the timers, the node,
 * LSDB and ZTP channels, the LIE notification channel and the LIE socket, then dispatches each
 * poll event by its token until a handler fails or the node moves the peer to idle. LIE
 * notifications drive the adjacency: on up a flooding state machine is started with its own
 * sockets; a failed start stops the LIE machine and either restarts it at once or holds it down
 * for a few LIE ticks; on down the flooding sockets are closed and the clients are told. `flood_`,
 * the flooding sockets, `flood_tx_registered_`, `lie_restart_in_` and `flood_start_failures_` are
 * shared across these handlers.
 */
#include "rift_peering/peer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "rift_foundation/resource_limit.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_peering::peer {

namespace ce = rift_foundation::component_error;
using rift_foundation::err;
using rift_foundation::IoError;
using rift_foundation::ipc::Idle2Node;
using rift_foundation::ipc::LSDB2Client;
using rift_foundation::ipc::Node2Peering;
using rift_foundation::ipc::Peer2Client;
using rift_foundation::ipc::TraceComponent;
using rift_foundation::ipc::TraceDetail;
using rift_foundation::ipc::ZTP2Client;
using rift_foundation::ipc::ZTP2Node;
using rift_foundation::miochannelread::recv_on_token;
using rift_foundation::net::SocketAddrV4;
using rift_foundation::net::UdpSocket;
using rift_foundation::runtime::Interest;
using rift_foundation::runtime::PollOpt;
using rift_foundation::runtime::fatal;
namespace redis = rift_foundation::models::redispublisher;

namespace {

// Passed to `fatal` when a token, timer or message kind turns up that no branch handles.
constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code";

std::string_view trace(TraceComponent c) { return rift_foundation::ipc::to_string(c); }
std::string_view trace(TraceDetail d) { return rift_foundation::ipc::to_string(d); }

// Turns the errno carried by an `IoError` into a system-kind `UnixFailure` for the peer's error
// type.
PeerError unix_error(const IoError& e) {
  return ce::UnixError{rift_foundation::UnixFailure{rift_foundation::UnixFailure::Kind::Sys, e.errnum}};
}

// The read loops on edge-triggered sockets stop on these two errno values: the socket is drained
// and there is nothing left to read.
bool would_block(const IoError& e) { return e.errnum == EAGAIN || e.errnum == EWOULDBLOCK; }

// A socket refused for want of descriptors is reported once, with the
// limit, by the node that refuses the link; any other refusal is critical.
rift_foundation::runtime::Level creation_level(int errnum) {
  return rift_foundation::out_of_descriptors(errnum) ? rift_foundation::runtime::Level::Info
                                                     : rift_foundation::runtime::Level::Critical;
}

}  // namespace

// Built on first call and shared by every peer in the process. The assertion fails if the
// generator cannot be created.
const LocalIDGenerator& PEERLocalTokens() {
  static const LocalIDGenerator generator = [] {
    auto g = LocalIDGenerator::create(1, 4097, true, "PEERLocalTokens");
    RIFT_ASSERT(g.has_value());
    return *g;
  }();
  return generator;
}

// Makes one draw for the token set's own identifier, then one for each `PeerTokens` slot, so
// `PEER_TOKEN_COUNT + 1` draws in all. Running out of local tokens is fatal.
PeerSubSystemsTokens draw_peer_tokens() {
  auto draw = [] {
    auto id = PEERLocalTokens().next();
    if (!id) fatal("cannot create PEER local token");
    return id->into_token();
  };
  PeerSubSystemsTokens tokens("PeerSubSystemsTokens", draw());
  // Slot `i` is reached by casting to `PeerTokens`, so the slots must be numbered 0 to
  // `PEER_TOKEN_COUNT - 1`.
  for (std::size_t i = 0; i < PEER_TOKEN_COUNT; ++i) tokens[static_cast<PeerTokens>(i)] = draw();
  return tokens;
}

// Spreads a one-line debug string over several lines, breaking only at nesting depth 1. Traced on
// "S { a: 1, b: 2 }", it gives "S {\n    a: 1,\n    b: 2,\n}". The depth is updated before the
// checks, so the opening brace already counts as depth 1 and the closing one as depth 0. Brackets
// nested deeper are copied as they are.
std::string alternate_form(const std::string& one_line) {
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < one_line.size(); ++i) {
    const char c = one_line[i];
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') --depth;
    if (depth == 1 && c == '{' && i + 1 < one_line.size() && one_line[i + 1] == ' ') {
      out += "{\n    ";
      // Skips the space after the brace; the newline and indent stand in for it.
      ++i;
    } else if (depth == 1 && c == ',' && i + 1 < one_line.size() && one_line[i + 1] == ' ') {
      out += ",\n    ";
      ++i;
    } else if (depth == 0 && c == '}' && !out.empty() && out.back() == ' ') {
      out.back() = ',';
      out += "\n}";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- construction ---------------------------------------------------------------------

Peer::Peer(NodeChannel node, LSDBChannel lsdb, ZTPChannel ztp)
    : node_(std::move(node)), lsdb_(std::move(lsdb)), ztp_(std::move(ztp)) {}

// Every step that needs the interface runs inside `intf.with`. That lambda returns nothing, so the
// first error is saved in `failure` and the remaining steps are skipped. On an error the
// half-built peer is dropped when the function returns.
rift_foundation::Result<std::unique_ptr<Peer>, PeerError> Peer::create(
    const Logger& node_log, uint64_t systemid, const rift_foundation::routes::AsyncObjectRef<Interface>& intf,
    UniqueSystemID id, NodeChannel node, LSDBChannel lsdb, ZTPChannel ztp, SharedRedis redis,
    std::optional<std::string> statistics_prefix, SharedPeerStatistics statistics, PeerOptions options) {
  std::unique_ptr<Peer> peer(new Peer(std::move(node), std::move(lsdb), std::move(ztp)));
  peer->log_ = node_log.child("subsystem", trace(TraceComponent::Peering));
  peer->id_ = id;
  peer->systemid_ = systemid;
  peer->redis_ = std::move(redis);
  peer->statistics_ = std::move(statistics);
  peer->options_ = options;
  const Logger& log = peer->log_;

  std::optional<PeerError> failure;
  intf.with([&](const Interface& i) {
    // Port 0 lets the system pick the transmit port.
    const SocketAddrV4 tx_addr = SocketAddrV4::loopback(0);
    log.debug("binding transmit {}", tx_addr);
    auto tx = rift_foundation::interface::bind_reusable_udp_socket(tx_addr);
    if (!tx.ok()) {
      // The log level comes from `creation_level`: Info when descriptors ran out, Critical
      // otherwise.
      log.log(creation_level(tx.error().errnum), "cannot create tx UDP socket on {}", tx_addr);
      failure = unix_error(tx.error());
      return;
    }
    // A TTL of 1 keeps multicast LIEs within one hop.
    if (auto r = tx->set_multicast_ttl(1); !r.ok()) {
      log.crit("cannot set multicast ttl");
      failure = PeerError(std::move(r).error());
      return;
    }
    log.debug("binding receiving {}", i.lie_rx_addr());
    auto rx = rift_foundation::interface::bind_reusable_udp_socket(i.lie_rx_addr());
    if (!rx.ok()) {
      log.log(creation_level(rx.error().errnum), "cannot create rx UDP socket on {}", i.lie_rx_addr());
      failure = unix_error(rx.error());
      return;
    }
    const std::string group = rift_foundation::net::ipv4_to_string(i.lie_multicast_group());
    log.debug("joining mcast address {}", group);
    // Joins the interface's LIE group on the IPv4 loopback address.
    if (auto r = rx->join_multicast_v4(i.lie_multicast_group(), rift_foundation::net::LOOPBACK_V4); !r.ok()) {
      log.crit("cannot join multicast group {}", group);
      failure = PeerError(std::move(r).error());
      return;
    }
    // The sending end goes to the LIE state machine. The receiving end is kept in
    // `lie_notifications_` and polled under the LIEFSM token.
    auto notifications = rift_foundation::runtime::channel<FromLIE_FSMMessage>();
    if (!notifications.ok()) {
      failure = PeerError(std::move(notifications).error());
      return;
    }
    auto poll = rift_foundation::runtime::Poll::create();
    if (!poll.ok()) {
      failure = PeerError(std::move(poll).error());
      return;
    }
    auto timer = rift_foundation::runtime::PollTimer<Token>::create({HUNDRED_MILLIS, 5, 5, {}});
    if (!timer.ok()) {
      failure = PeerError(std::move(timer).error());
      return;
    }
    const Logger lie_log = node_log.child("subsystem", trace(TraceComponent::Lies));
    peer->flood_log_ = node_log.child("subsystem", trace(TraceComponent::Flood));
    // The transmit socket lives behind a shared pointer held by the lambda, so it stays open as
    // long as the LIE state machine keeps its transmit callable.
    auto transmit = std::make_shared<UdpSocket>(std::move(tx).value());
    peer->lie_ = std::make_unique<lie::LieFSM>(
        lie_log, i.parameters().interface_name, std::move(notifications->first),
        [transmit](std::span<const uint8_t> bytes, const SocketAddrV4& to) -> rift_foundation::Result<void, IoError> {
          auto sent = transmit->send_to(bytes, to);
          if (!sent.ok()) return err(std::move(sent).error());
          return {};
        },
        systemid, options.lie_flood_reduction, options.leaf_indications, i);
    // These members are filled only once every step above has succeeded.
    peer->lie_notifications_.emplace(std::move(notifications->second));
    peer->lie_rx_socket_.emplace(std::move(rx).value());
    peer->poll_.emplace(std::move(poll).value());
    peer->timer_.emplace(std::move(timer).value());
    peer->name_ = i.parameters().interface_name;
    peer->flood_server_addr_ = i.flood_server_addr();
  });
  if (failure) return err(std::move(*failure));
  // The flooding transmit token is not one of the `PeerTokens` slots, so `handle` tests for it
  // separately.
  peer->flood_tx_token_ = UniqueSystemID::next().into_token();
  // When no prefix is passed, the Redis publisher's default statistics prefix is used.
  peer->statistics_prefix_ = statistics_prefix ? *statistics_prefix : redis::redis_statistics_prefix();
  return peer;
}

// ---- the thread -----------------------------------------------------------------------

PeerError Peer::run() && {
  // `run` works on an rvalue, so calling it uses up the peer. If setup fails, the error is
  // returned without looping or printing statistics.
  if (auto started = start_run(); !started.ok()) return std::move(started).error();
  PeerError result = loop();
  finish(result);
  return result;
}

// Tokens are drawn first because every registration below needs them. `started_` holds whole
// seconds plus milliseconds: at 1.234567 s since the epoch it is {1, 234}.
Peer::PeerResult Peer::start_run() {
  messaging_log_ = log_.child("extensive", trace(TraceDetail::Messaging));
  io_log_ = log_.child("extensive", trace(TraceDetail::Io));
  tokens_ = draw_peer_tokens();

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  started_ = {secs.count(),
              static_cast<int16_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count() / 1000000)};
  statistics_channel_ = redis::statistics_channel(redis::PEERSTATS_KEY_WORD, statistics_prefix_);
  // Each peer gets its own key: the prefix, then the identifier padded to four digits, then a
  // slash. Identifier 7 gives "<prefix>0007/".
  statistics_key_ = redis::statistics_key(redis::PEERSTATS_KEY_WORD,
                                          fmt::format("{}{:04}/", statistics_prefix_, id_.raw()));
  *flood_statistics_ = FloodingStatistics{};
  if (redis_) {
    log_.child("extensive", trace(TraceDetail::Redis)).debug("PEER statistics publishing on {}", statistics_channel_);
  }

  // One timer object serves all periodic work. Each timeout is tagged with a slot token and
  // identified by it when `handle` polls the timer.
  if (auto r = poll_->register_(*timer_, tokens_[PeerTokens::TIMERS], Interest::read(), PollOpt::edge_triggered());
      !r.ok())
    return err(PeerError(std::move(r).error()));

  // The LIE and statistics timeouts first fire after `FIRST_TIMEOUT`; the hundred-millisecond one
  // fires after one period. Each sets itself again when it is handled.
  for (auto [after, slot] : {std::pair{FIRST_TIMEOUT, PeerTokens::LIETIMER},
                             std::pair{HUNDRED_MILLIS, PeerTokens::HUNDREDMILLITIMER},
                             std::pair{FIRST_TIMEOUT, PeerTokens::STATSTIMER}}) {
    if (!timer_->set_timeout(after, tokens_[slot]).ok()) return err(PeerError(ce::TimerError{}));
  }

  auto register_rx = [&](const auto& rx, std::string_view label, PeerTokens slot) -> PeerResult {
    messaging_log_.debug("registering {} on {}", label, tokens_[slot]);
    if (auto r = poll_->register_(rx, tokens_[slot], Interest::read(), PollOpt::edge_triggered()); !r.ok())
      return err(PeerError(ce::CannotMIORegister{std::move(r).error()}));
    return {};
  };
  // All four registrations run while the list is built, before any result is checked. A failure is
  // returned only after the others have been tried.
  for (auto r : {register_rx(node_.rx(), FromNodeIPCMessage::name(), PeerTokens::NODE),
                 register_rx(lsdb_.rx(), FromLSDBIPCMessage::name(), PeerTokens::LSDB),
                 register_rx(ztp_.rx(), FromZTPIPCMessage::name(), PeerTokens::ZTP),
                 register_rx(*lie_notifications_, FromLIE_FSMMessage::name(), PeerTokens::LIEFSM)}) {
    if (!r.ok()) return r;
  }
  if (auto r = poll_->register_(*lie_rx_socket_, tokens_[PeerTokens::LIERX], Interest::read(),
                                PollOpt::edge_triggered());
      !r.ok())
    return err(PeerError(ce::CannotMIORegister{std::move(r).error()}));
  log_.debug("channels registered, starting lie");
  return {};
}

// A failing poll is fatal. Within a batch the first handler error ends the loop and the remaining
// events are left unhandled. A normal exit switches to idling instead.
PeerError Peer::loop() {
  rift_foundation::runtime::Events events(POLL_EVENTS);
  for (;;) {
    if (auto r = poll_->poll(events); !r.ok()) fatal("called `Result::unwrap()` on an `Err` value");
    debug_.event_polls += 1;
    debug_.total_events_polled += events.size();
    debug_.max_events_polled = std::max<uint64_t>(debug_.max_events_polled, events.size());
    // `pass_time_` marks the start of the batch and is the timestamp used for statistics posted
    // while the batch is handled.
    pass_time_ = std::chrono::system_clock::now();
    for (const auto& event : events) {
      auto handled = handle(event);
      if (handled.ok()) continue;
      PeerError e = std::move(handled).error();
      if (e.kind() == PeerError::NormalExit) return idle();
      // Running out is reported once, with the limit, by the peer's thread.
      const bool ran_out = rift_foundation::out_of_descriptors(rift_foundation::error_number(e));
      log_.log(ran_out ? rift_foundation::runtime::Level::Info : rift_foundation::runtime::Level::Error,
               "finished with {}", e.display());
      return e;
    }
    // Runs after each complete batch, so writability interest matches the flooding queues as they
    // stand once every event has been handled.
    update_flood_tx_registration();
  }
}

// Tells the node the peer is idle, then keeps reading LSDB and ZTP messages so their channels do
// not back up, until the quit message arrives on the node token.
PeerError Peer::idle() {
  log_.debug("normal exit: idling until receiving quit");
  if (auto r = node_.tx().send(Idle2Node{}); !r.ok()) return PeerError(std::move(r).error());
  rift_foundation::miochannelread::IdleHandlers handlers;
  handlers.emplace(tokens_[PeerTokens::LSDB], lsdb_);
  handlers.emplace(tokens_[PeerTokens::ZTP], ztp_);
  return rift_foundation::miochannelread::idle_until_quit<FromPeerIPCMessage>(
      messaging_log_, *poll_, tokens_[PeerTokens::NODE], node_.rx(), handlers);
}

// The three dumps are printed only when `print_debug_statistics` is set. They use `alternate_form`
// and are flushed straight away.
void Peer::finish(const PeerError& result) {
  if (options_.print_debug_statistics) {
    const std::string who = fmt::format("{} @ {}", name_, id_.debug());
    fmt::print("Peering debug stats for {}:\n{}\n", who, alternate_form(rift_foundation::ipc::to_debug_string(debug_)));
    fmt::print("LIE stats for {}:\n{}\n", who,
               alternate_form(rift_foundation::thrift::to_debug_string(lie_->statistics())));
    fmt::print("Flood stats for {}:\n{}\n", who,
               alternate_form(rift_foundation::thrift::to_debug_string(*flood_statistics_)));
    std::fflush(stdout);
  }
  log_.debug("normal quit {}", result.debug());
}

// ---- events ----------------------------------------------------------------------------

Peer::PeerResult Peer::handle(const rift_foundation::runtime::Event& event) {
  // The timer token can carry several expired timeouts, so the timer is polled until it is empty.
  // The first failing timeout stops the rest. A token that matches nothing is fatal.
  const Token t = event.token;
  if (t == tokens_[PeerTokens::TIMERS]) {
    debug_.from_timer_edges += 1;
    while (auto state = timer_->poll()) {
      if (auto r = handle_timer(*state); !r.ok()) return r;
    }
    return {};
  }
  if (t == tokens_[PeerTokens::NODE]) return handle_node();
  if (t == tokens_[PeerTokens::ZTP]) return handle_ztp();
  if (t == tokens_[PeerTokens::LSDB]) return handle_lsdb();
  if (t == tokens_[PeerTokens::LIEFSM]) return handle_lie_notification();
  if (t == tokens_[PeerTokens::LIERX]) return read_lie_socket();
  if (t == tokens_[PeerTokens::FLOODRX]) return read_flood_socket();
  if (t == flood_tx_token_) {
    debug_.flood_tx_writable_edges += 1;
    return drain_if_needed();
  }
  fatal(UNREACHABLE);
}

// Labels the error with the LIE machine's name so the report shows which state machine failed.
Peer::PeerResult Peer::lie_failure(const lie::LieFSMError& e) const {
  return err(PeerError(ce::FSMError{std::string(lie::LieFSM::NAME), e.to_string()}));
}

Peer::PeerResult Peer::flood_failure(const flood::FloodFSMError& e) const {
  return err(PeerError(ce::FSMError{flood_->name(), e.to_string()}));
}

// Does nothing when there is no flooding state machine or its queues are empty.
Peer::PeerResult Peer::drain_if_needed() {
  if (!flood_ || !flood_->queues_need_draining()) return {};
  debug_.flood_drains += 1;
  if (auto r = flood_->drain_queues(); !r.ok()) return flood_failure(r.error());
  return {};
}

// Each branch sets its own timeout again only after its work succeeds. A failing tick returns
// first and leaves that timer unset, and the error ends the loop.
Peer::PeerResult Peer::handle_timer(Token state) {
  if (state == tokens_[PeerTokens::HUNDREDMILLITIMER]) {
    debug_.hundred_milli_tics += 1;
    if (flood_) {
      // A flood tick failure is both logged and returned.
      if (auto r = flood_->hundred_milli_tick(); !r.ok()) {
        log_.error("Flood FSM error: {}", r.error().to_string());
        return flood_failure(r.error());
      }
      (void)drain_if_needed();
    }
    if (!timer_->set_timeout(HUNDRED_MILLIS, state).ok()) return err(PeerError(ce::TimerError{}));
    return {};
  }
  // Order on each LIE tick: the LIE machine, then flooding, then the hold-down countdown, then the
  // timer is set again. Hold-downs are therefore counted in LIE intervals.
  if (state == tokens_[PeerTokens::LIETIMER]) {
    debug_.lie_tics += 1;
    if (auto r = lie_->timer_tick(); !r.ok()) {
      log_.error("Lie FSM error: {}", r.error().to_string());
      return lie_failure(r.error());
    }
    if (flood_) {
      if (auto r = flood_->timer_tick(); !r.ok()) {
        log_.error("Flood FSM error: {}", r.error().to_string());
        return flood_failure(r.error());
      }
    }
    if (auto r = hold_down_tick(); !r.ok()) return r;
    if (!timer_->set_timeout(LIE_INTERVAL, state).ok()) return err(PeerError(ce::TimerError{}));
    return {};
  }
  if (state == tokens_[PeerTokens::STATSTIMER]) return statistics_tick();
  log_.crit("unknown timer type in {}", name_);
  fatal(UNREACHABLE);
}

// A StartInterface starts the LIE machine. Any other `Node2Peering` stops both state machines.
// MoveToIdle stops them too, then returns `NormalExit` so that `loop` switches to `idle`. An error
// from handling the message is returned ahead of a read error.
Peer::PeerResult Peer::handle_node() {
  debug_.from_node_edges += 1;
  auto read = recv_on_token<FromPeerIPCMessage>(messaging_log_, tokens_[PeerTokens::NODE], node_.rx(), *poll_,
                                                std::string_view(node_.txname()));
  if (read.message) {
    messaging_log_.debug("received from node {}", *read.message);
    PeerResult handled;
    if (const auto* p = read.message->get<Node2Peering>()) {
      if (p->is<Node2Peering::StartInterface>()) {
        // Flooding exists only while an adjacency is up, so a start request must find none.
        RIFT_ASSERT(!flood_);
        // A hold-down's own start would come on top of this one.
        lie_restart_in_.reset();
        if (auto r = lie_->start(); !r.ok()) handled = lie_failure(r.error());
      } else {
        handled = stop_fsms();
      }
    } else if (read.message->is<FromNodeIPCMessage::MoveToIdle>()) {
      handled = stop_fsms();
      if (handled.ok()) handled = err(PeerError(ce::NormalExit{}));
    } else {
      fatal(UNREACHABLE);
    }
    if (!handled.ok()) return handled;
  }
  if (read.error) return err(std::move(*read.error));
  return {};
}

// Only a `ZTPOffersLevelsChanged` is expected. `std::get` throws on any other alternative, and a
// message that is not `ZTP2Client` is fatal. The best offer goes to the LIE machine, which queues
// one event per changed value.
Peer::PeerResult Peer::handle_ztp() {
  debug_.from_ztp_edges += 1;
  auto read = recv_on_token<FromPeerIPCMessage>(messaging_log_, tokens_[PeerTokens::ZTP], ztp_.rx(), *poll_,
                                                std::string_view(ztp_.txname()));
  if (read.message) {
    const auto* client = read.message->get<ZTP2Client>();
    if (!client) fatal(UNREACHABLE);
    const auto& offer = std::get<ZTP2Client::ZTPOffersLevelsChanged>(client->value).offer;
    messaging_log_.child("subsystem", trace(TraceComponent::ZeroTouchProvisioning))
        .debug("peer {} received best offer change from ZTP: {}", tokens_[PeerTokens::ZTP], offer);
    if (offer.derived_level) debug_.from_ztp_defined_level_offers += 1;
    if (auto r = lie_->ztp_update(offer); !r.ok()) return lie_failure(r.error());
  }
  if (read.error) return err(std::move(*read.error));
  return {};
}

// TIE changes and EOF reach flooding only while a flooding state machine exists; otherwise they
// are dropped. A flooding failure is logged and both state machines are stopped, but it is not
// returned, so the loop goes on.
Peer::PeerResult Peer::handle_lsdb() {
  debug_.from_lsdb_edges += 1;
  auto read = recv_on_token<FromPeerIPCMessage>(messaging_log_, tokens_[PeerTokens::LSDB], lsdb_.rx(), *poll_,
                                                std::string_view(lsdb_.txname()));
  if (read.message) {
    const auto* client = read.message->get<LSDB2Client>();
    if (!client) fatal(UNREACHABLE);
    std::optional<flood::FloodResult> fed;
    if (auto* changed = read.message->get<LSDB2Client>()->get<LSDB2Client::TIEsChanged>()) {
      messaging_log_.debug("peer received {} tie change(s) from lsdb", changed->ties.size());
      if (flood_) fed = flood_->lsdb_tie_changes(std::move(changed->ties));
    } else if (client->is<LSDB2Client::TIEsEOF>()) {
      messaging_log_.debug("peer received LSDBEOF");
      if (flood_) fed = flood_->lsdb_eof();
    } else {
      fatal(UNREACHABLE);
    }
    if (fed && !fed->ok()) {
      log_.crit("Flooding TIE processing: {}", flood_failure(fed->error()).error().display());
      if (auto r = stop_fsms(); !r.ok()) return r;
    }
  }
  if (read.error) return err(std::move(*read.error));
  return {};
}

// ---- sockets --------------------------------------------------------------------------

Peer::PeerResult Peer::read_lie_socket() {
  // The socket is edge-triggered, so it is read until it would block. Each datagram is copied into
  // its own shared buffer, because `datagram_` is reused on the next read. Any other receive error
  // is returned as `NoSuchElement`.
  for (;;) {
    // Only the n bytes received are read, so the buffer is not cleared first.
    auto r = lie_rx_socket_->recv_from(datagram_);
    if (!r.ok()) {
      if (would_block(r.error())) return {};
      log_.error("flood socket read error: {}", r.error().to_string());
      PeerError e = ce::NoSuchElement{"no packet"};
      log_.error("lie rx error: {}", e.display());
      return err(std::move(e));
    }
    const auto [n, from] = *r;
    auto buffer = std::make_shared<lie::PacketBuffer>(lie::PacketBuffer::from_vec(
        rift_foundation::thrift::ByteVector(datagram_.begin(), datagram_.begin() + static_cast<std::ptrdiff_t>(n))));
    // A LIE machine error ends the read and is returned, which ends the peer's loop.
    if (auto fed = lie_->lie_received(std::move(buffer), from); !fed.ok()) {
      log_.error("lie FSM error: {}", fed.error().to_string());
      auto e = lie_failure(fed.error());
      log_.error("lie rx error: {}", e.error().display());
      return e;
    }
  }
}

// The socket is registered one-shot, so once it is drained it must be registered again to report
// the next readiness. A failed re-registration is only logged.
Peer::PeerResult Peer::read_flood_socket() {
  // Left over from a batch whose adjacency-down already closed the socket.
  if (!flood_rx_socket_) {
    log_.debug("flood rx readiness without a socket ignored");
    return {};
  }
  debug_.flood_rx_readable_edges += 1;
  for (;;) {
    auto r = flood_rx_socket_->recv_from(datagram_);
    if (!r.ok()) {
      if (would_block(r.error())) break;
      log_.error("flood socket read error: {}", r.error().to_string());
      return err(PeerError(ce::NoSuchElement{"no packet"}));
    }
    // Counted before the state-machine check, so dropped datagrams are counted too.
    debug_.flood_pdus_rcvd += 1;
    // Without a flooding state machine the datagram is dropped.
    if (!flood_) continue;
    const auto [n, from] = *r;
    if (auto fed = flood_->receive(std::span<const uint8_t>(datagram_.data(), n), from); !fed.ok())
      return flood_failure(fed.error());
  }
  if (auto r = poll_->reregister(*flood_rx_socket_, tokens_[PeerTokens::FLOODRX], Interest::read(),
                                 PollOpt::edge_oneshot());
      !r.ok())
    log_.error("cannot register flood rx socket: {}", r.error().to_string());
  // Received datagrams may have queued outgoing work.
  return drain_if_needed();
}

// The transmit socket is polled for writability only while the flooding queues need draining.
// `flood_tx_registered_` makes each register and deregister happen once per change of need, not
// once per batch.
void Peer::update_flood_tx_registration() {
  if (!flood_tx_socket_) return;
  // Only a flooding state machine with queued work asks for writability.
  const bool wants_to_drain = flood_ && flood_->queues_need_draining();
  if (wants_to_drain && !flood_tx_registered_) {
    flood_tx_registered_ = true;
    if (auto r = poll_->register_(*flood_tx_socket_, flood_tx_token_, Interest::write(), PollOpt::edge_triggered());
        !r.ok())
      log_.error("flooding socket registration error {}", r.error().to_string());
  } else if (!wants_to_drain && flood_tx_registered_) {
    flood_tx_registered_ = false;
    if (auto r = poll_->deregister(*flood_tx_socket_); !r.ok())
      log_.error("flooding socket registration error {}", r.error().to_string());
  }
}

// Flooding is stopped and dropped before the LIE machine stops. A flooding stop error returns
// before the hold-down is cancelled or the LIE machine is stopped.
Peer::PeerResult Peer::stop_fsms() {
  if (flood_) {
    if (auto r = flood_->stop(); !r.ok()) return flood_failure(r.error());
  }
  // The flooding sockets stay open until the adjacency-down that the LIE stop sends.
  flood_.reset();
  // A stopped interface stays stopped: a hold-down must not start it again.
  lie_restart_in_.reset();
  // Resets the count, so a later failure is again logged at error level.
  flood_start_failures_ = 0;
  if (auto r = lie_->stop(); !r.ok()) return lie_failure(r.error());
  return {};
}

// ---- adjacency -------------------------------------------------------------------------

std::array<const rift_foundation::runtime::Sender<FromPeerIPCMessage>*, 3> Peer::clients() const {
  // Notifications go to the LSDB, the node and ZTP, in that order.
  return {&lsdb_.tx(), &node_.tx(), &ztp_.tx()};
}

template <class M>
Peer::PeerResult Peer::send_to_clients(const M& message, std::string_view what) {
  for (const auto* tx : clients()) {
    if (auto r = tx->send(FromPeerIPCMessage(Peer2Client(M(message)))); !r.ok()) {
      PeerError e(std::move(r).error());
      log_.error("cannot send adjacency {} notification: {}", what, e.display());
      return err(std::move(e));
    }
  }
  return {};
}

// AdjUp starts flooding and AdjChanged is passed to flooding and to every client. AdjDown tears
// flooding down. Anything else is taken to be a ZTP offer and is sent to ZTP alone.
Peer::PeerResult Peer::handle_lie_notification() {
  auto read = recv_on_token<FromPeerIPCMessage>(messaging_log_, tokens_[PeerTokens::LIEFSM], *lie_notifications_,
                                                *poll_);
  if (read.message) {
    messaging_log_.debug("received {}", *read.message);
    PeerResult handled;
    if (const auto* up = read.message->get<FromLIE_FSMMessage::AdjUp>()) {
      handled = adjacency_up(up->neighbor);
    } else if (const auto* changed = read.message->get<FromLIE_FSMMessage::AdjChanged>()) {
      // Flooding follows the neighbour to its new flooding address.
      if (flood_) {
        // If the neighbour record is gone the upgrade fails and flooding keeps its old neighbour,
        // but the clients are still told.
        if (auto strong = changed->neighbor.upgrade())
          flood_->neighbor_changed(strong->with([](const rift_foundation::interface::Neighbor& r) { return r; }));
      }
      handled = send_to_clients(Peer2Client::PeerRemoteChanged{changed->neighbor}, "change");
    } else if (read.message->is<FromLIE_FSMMessage::AdjDown>()) {
      handled = adjacency_down();
    } else {
      const auto& offer = read.message->get<FromLIE_FSMMessage::ZTPUpdatedOffer>()->offer;
      if (auto r = ztp_.tx().send(FromPeerIPCMessage(Peer2Client(Peer2Client::PeerOffersLevel{offer}))); !r.ok()) {
        PeerError e(std::move(r).error());
        log_.error("cannot send ZTP notification: {}", e.display());
        handled = err(std::move(e));
      }
    }
    if (!handled.ok()) return handled;
  }
  if (read.error) return err(std::move(*read.error));
  return {};
}

// There are three outcomes. Flooding starts; or the start reports a failure, so the LIE machine is
// stopped and held down; or there is nothing lasting to blame (no level yet, or the neighbour
// reference expired), so the LIE machine is stopped and started again at once. An error from
// `start_flooding` is returned and ends the peer.
Peer::PeerResult Peer::adjacency_up(const lie::WeakNeighborRef& n) {
  RIFT_ASSERT(!flood_);
  FloodStart start;
  // The level comes from the LIE machine's own record and may still be unset.
  if (const auto level = lie_->defined_level()) {
    auto flooding = start_flooding(n, *level);
    if (!flooding.ok()) return err(std::move(flooding).error());
    start = std::move(flooding).value();
  } else {
    log_.debug("cannot start neighbor flooding due to lack of my defined level on AdjUp");
  }
  if (start.started) {
    debug_.started_flood_fsm += 1;
    // Logged only after earlier failures, and the count is reset once flooding runs.
    if (flood_start_failures_ > 0) {
      log_.info("flooding on {} started after {} attempts", name_, flood_start_failures_ + 1);
      flood_start_failures_ = 0;
    }
    return {};
  }
  debug_.couldnt_start_flood_fsm += 1;
  if (auto r = lie_->stop(); !r.ok()) return lie_failure(r.error());
  if (start.failure) {
    hold_down_after(*start.failure);
    return {};
  }
  // No level of its own yet, or a neighbour record already replaced: nothing
  // that lasts, so the adjacency is built anew at once.
  if (auto r = lie_->start(); !r.ok()) return lie_failure(r.error());
  return {};
}

// Only the first failure in a row is logged at error level. Later ones go to debug. The countdown
// runs in LIE ticks: failure 1 gives 1, failure 2 gives 2, failure 3 would give 4 but is capped at
// `DEFAULT_HOLDTIME` (3), and stays 3 from then on. Capping the doublings at 8 keeps the shift
// small however many failures pile up.
void Peer::hold_down_after(const std::string& failure) {
  flood_start_failures_ += 1;
  if (flood_start_failures_ == 1) {
    log_.error("{}; flooding on {} (port {}) cannot start: the adjacency is held down and tried again while this lasts",
               failure, name_, flood_server_addr_.port);
  } else {
    log_.debug("{}; flooding start attempt {} on {}", failure, flood_start_failures_, name_);
  }
  // The next periodic LIE at the earliest (the neighbour's answers reach
  // three-way again within a round trip), then twice as long each time up to
  // the hold time.
  const uint32_t doublings = std::min<uint32_t>(flood_start_failures_ - 1, 8);
  lie_restart_in_ = std::min<uint32_t>(1u << doublings, lie::DEFAULT_HOLDTIME);
}

// Does nothing without a pending hold-down. With a countdown of 2, the first tick leaves 1 and the
// second reaches 0, clears it and starts the LIE machine.
Peer::PeerResult Peer::hold_down_tick() {
  if (!lie_restart_in_) return {};
  if (--*lie_restart_in_ > 0) return {};
  lie_restart_in_.reset();
  if (auto r = lie_->start(); !r.ok()) return lie_failure(r.error());
  return {};
}

// Can be called more than once: absent sockets are skipped. The receive socket is always
// deregistered, while the transmit socket is deregistered only if `flood_tx_registered_` is set.
void Peer::close_flood_sockets() {
  if (flood_rx_socket_) {
    if (auto r = poll_->deregister(*flood_rx_socket_); !r.ok())
      log_.error("cannot deregister flood rx socket: {}", r.error().to_string());
    flood_rx_socket_.reset();
  }
  if (flood_tx_socket_) {
    if (flood_tx_registered_) {
      if (auto r = poll_->deregister(*flood_tx_socket_); !r.ok())
        log_.error("cannot deregister flood tx socket: {}", r.error().to_string());
      flood_tx_registered_ = false;
    }
    flood_tx_socket_.reset();
  }
}

// An expired neighbour gives an empty `FloodStart`, which is neither started nor failed. Running
// out of descriptors is returned as an error. Other socket or state-machine failures come back as
// a failure string for the hold-down. The flooding statistics are reset on every attempt.
rift_foundation::Result<Peer::FloodStart, PeerError> Peer::start_flooding(const lie::WeakNeighborRef& n,
                                                                          uint16_t level) {
  auto strong = n.upgrade();
  if (!strong) return FloodStart{};
  const auto neighbor = strong->with([](const rift_foundation::interface::Neighbor& r) { return r; });
  *flood_statistics_ = FloodingStatistics{};
  auto tx = rift_foundation::interface::bind_reusable_udp_socket(SocketAddrV4::loopback(0));
  if (!tx.ok()) {
    std::string failure = fmt::format("cannot create flood tx socket: {}", tx.error().to_string());
    // Out of descriptors, building the adjacency anew would only fail
    // again: the peer ends, once, and its thread's report names the link
    // and the limit.
    if (rift_foundation::out_of_descriptors(tx.error().errnum)) {
      log_.info("{}", failure);
      return err(PeerError(std::move(tx).error()));
    }
    return FloodStart{.started = false, .failure = std::move(failure)};
  }
  // Sockets of an earlier start go before the new ones are bound: the
  // receive port is bound without reuse.
  close_flood_sockets();
  auto transmit = std::make_shared<UdpSocket>(std::move(tx).value());
  // The state machine is built before the receive socket is bound. If it cannot be built, the
  // earlier sockets are already closed and the new transmit socket is dropped along with
  // `transmit`.
  auto fsm = flood::FloodFSM::create(
      flood_log_, flood::FloodFSMConfig{
                      .name = name_,
                      .own_system_id = systemid_,
                      .own_level = level,
                      .scope_off = options_.flood_scope_off,
                      .no_flood_reduction = options_.flood_reduction.has_value() && !*options_.flood_reduction,
                      .neighbor = neighbor,
                      .transmit = [transmit](std::span<const uint8_t> bytes,
                                             const SocketAddrV4& to) { return transmit->send_to(bytes, to); },
                      .lsdb_sender = lsdb_.tx(),
                      .statistics = flood_statistics_,
                      .flood_reduction_view = options_.flood_reduction_view,
                      .clock = {}});
  if (!fsm.ok()) {
    // Without a flooding state machine nothing is flooded to the neighbour:
    // the start fails and the adjacency is built anew.
    return FloodStart{.started = false, .failure = fmt::format("cannot create flood FSM: {}", fsm.error().to_string())};
  }
  // Bound without the reuse helper, which is why the earlier receive socket is closed first.
  auto rx = rift_foundation::net::bind_udp_socket(flood_server_addr_);
  if (!rx.ok()) {
    // Without a receive socket the neighbour's flooding never arrives: the
    // start fails and the adjacency is built anew.
    std::string failure = fmt::format("cannot bind flood rx socket {}", rx.error().to_string());
    if (rift_foundation::out_of_descriptors(rx.error().errnum)) {
      log_.info("{}", failure);
      return err(PeerError(std::move(rx).error()));
    }
    return FloodStart{.started = false, .failure = std::move(failure)};
  }
  // A state machine that was just created is expected to start; a failure here is fatal.
  if (!(*fsm)->start().ok()) fatal("assertion failed: fsm.start().is_ok()");
  if (auto r = poll_->register_(*rx, tokens_[PeerTokens::FLOODRX], Interest::read(), PollOpt::edge_oneshot());
      !r.ok())
    log_.error("cannot register flood rx socket: {}", r.error().to_string());
  flood_rx_socket_.emplace(std::move(rx).value());
  flood_tx_socket_ = std::move(transmit);
  // Unlike `send_to_clients`, a failed send here is only logged, and every client is still tried.
  for (const auto* client : clients()) {
    if (auto r = client->send(FromPeerIPCMessage(Peer2Client(Peer2Client::PeerUp{n, std::nullopt}))); !r.ok())
      log_.error("cannot send adjacency up notification: {}", PeerError(std::move(r).error()).display());
  }
  // `flood_` is set last, so none of the failed paths above leaves a half-started flooding state
  // machine behind.
  flood_ = std::move(fsm).value();
  return FloodStart{.started = true, .failure = std::nullopt};
}

// The sockets are closed before the state machine stops. A flooding stop error returns before
// `flood_` is reset and before the clients hear of the adjacency going down.
Peer::PeerResult Peer::adjacency_down() {
  close_flood_sockets();
  if (flood_) {
    if (auto r = flood_->stop(); !r.ok()) return flood_failure(r.error());
    flood_.reset();
  }
  return send_to_clients(Peer2Client::PeerDown{}, "down");
}

// ---- statistics ---------------------------------------------------------------------------

Peer::PeerResult Peer::statistics_tick() {
  // Without Redis the function returns before setting the timeout again, so the statistics timer
  // fires only once.
  if (!redis_) return {};
  // The record is filled here and a copy handed to the node's writer thread,
  // which makes the round trips: the peer's own work (LIEs, flooding,
  // acknowledgements) never waits for Redis.
  auto copy = statistics_->with([&](PeerStatistics& record) {
    record.started = started_;
    record.lies = lie_->statistics();
    record.flooding = *flood_statistics_;
    return record;
  });
  // The stamp is the start of the current poll batch, in whole seconds since the epoch.
  const auto stamp =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(pass_time_.time_since_epoch()).count());
  redis::post_record(*redis_, std::move(copy), statistics_key_, statistics_channel_, stamp, log_, name_);
  if (!timer_->set_timeout(STATISTICS_INTERVAL, tokens_[PeerTokens::STATSTIMER]).ok())
    return err(PeerError(ce::TimerError{}));
  return {};
}

}  // namespace rift_peering::peer
