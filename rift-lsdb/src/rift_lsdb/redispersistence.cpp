/*
 * Mirrors the LSDB's TIEs and statistics into Redis from a poll loop of its own. run calls start,
 * which registers a timer and both channels, deletes TIE keys left in Redis and sends
 * PersistencyUp to the LSDB. It then loops on step until the node's MoveToIdle or an error ends
 * it. TIE changes go into known_ (every current TIE) and pending_ (not yet written); a write timer
 * drains pending_ in batches and publishes the written keys. A watch timer pings the connection
 * and, after a reconnect, requeues known_ and arranges a sweep of stale keys. Statistics are
 * written when they differ from the last snapshot.
 */
#include "rift_lsdb/redispersistence.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/miochannelread.hpp"
#include "rift_foundation/models/redispublisher/keys.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/models/redispublisher/statistics_publisher.hpp"
#include "rift_foundation/models/redispublisher/value.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift_lsdb::redispersistence {

namespace component_error = rift_foundation::component_error;
namespace miochannelread = rift_foundation::miochannelread;
namespace encoding = rift_foundation::models::encoding;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::err;

namespace {

// One value per batch or statistics write, shared by everything written in it.
uint64_t wall_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The connection named by the URL; every failure is logged with the URL in
// its printable form, which never shows the password.
std::optional<redispublisher::RedisConnection> open_connection(const runtime::Logger& log, const std::string& text) {
  // An unparsable URL is logged only as a placeholder, so the raw text never reaches the log.
  auto url = redispublisher::RedisUrl::parse(text);
  if (!url.ok()) {
    log.error("cannot open redis LSDB connection on {} :{}", "<unparsable URL>", url.error().display());
    return std::nullopt;
  }
  auto conn = redispublisher::RedisConnection::open(url.value());
  if (!conn.ok()) {
    log.error("cannot open redis LSDB connection on {} :{}", url.value().to_string(), conn.error().display());
    return std::nullopt;
  }
  return std::move(conn).value();
}

}  // namespace

// A missing or failed connection does not fail create. The component still serves both channels
// and sends PersistencyUp, but writes nothing, because start, write_batch and write_statistics all
// check connection_.
Result<LSDBOnRedis, ComponentError<>> LSDBOnRedis::create(LSDBOnRedisArgs args) {
  auto poll = runtime::Poll::create();
  if (!poll.ok()) return err(ComponentError<>(component_error::IOError{std::move(poll).error()}));
  std::optional<redispublisher::RedisConnection> connection;
  if (args.redis_url) connection = open_connection(args.log, *args.redis_url);
  NodeLink node(std::move(args.to_node), std::move(args.from_node), std::nullopt, args.name);
  LSDBLink lsdb(std::move(args.to_lsdb), std::move(args.from_lsdb), std::nullopt, args.name);
  LSDBOnRedis out(std::move(args.log), std::move(args.name), std::move(poll).value(), std::move(node), std::move(lsdb));
  out.connection_ = std::move(connection);
  // The connection reopens itself after a break; the watch sees the new generation and queues
  // everything again.
  if (out.connection_) out.connection_->reopen_when_broken(out.log_, "LSDB");
  // Prefixes fall back to the library defaults; the channel names are taken as given.
  out.statistics_prefix_ = args.statistics_prefix ? *args.statistics_prefix : redispublisher::redis_statistics_prefix();
  out.encoding_prefix_ = args.encoding_prefix ? *args.encoding_prefix : redispublisher::redis_encoding_prefix();
  out.lsdb_channel_ = std::move(args.lsdb_channel);
  out.statistics_channel_ = std::move(args.statistics_channel);
  return out;
}

// A failed start returns with the timers cancelled and skips the idle handshake. Otherwise step
// runs until it yields an exit, which finish handles.
ComponentError<> LSDBOnRedis::run() && {
  if (auto exit = start()) {
    cancel_write_timer();
    return std::move(*exit);
  }
  for (;;) {
    if (auto exit = step()) return finish(std::move(*exit));
  }
}

// Each token and timer value comes from a fresh UniqueSystemID, so serve can tell the three
// sources apart and serve_timer can tell the write timeout from the watch.
std::optional<ComponentError<>> LSDBOnRedis::start() {
  timer_token_ = UniqueSystemID::next().into_token();
  lsdb_token_ = UniqueSystemID::next().into_token();
  node_token_ = UniqueSystemID::next().into_token();
  timeout_value_ = UniqueSystemID::next().into_token().value;
  watch_value_ = UniqueSystemID::next().into_token().value;

  runtime::PollTimer<uint64_t>::Options options{LSDB_REDIS_WRITE_INTERVAL, LSDB_REDIS_TIMER_SLOTS,
                                                LSDB_REDIS_TIMER_CAPACITY, {}};
  auto timer = runtime::PollTimer<uint64_t>::create(std::move(options));
  if (!timer.ok()) return ComponentError<>(std::move(timer).error());
  timer_.emplace(std::move(timer).value());
  // The registration is edge triggered, so serve_timer drains every expiry on each event.
  if (auto r = poll_.register_(*timer_, timer_token_, runtime::Interest::read(), runtime::PollOpt::edge_triggered());
      !r.ok()) {
    return ComponentError<>(component_error::CannotMIORegister{std::move(r).error()});
  }
  const auto interest = miochannelread::CHANNEL_INTEREST;
  const auto opt = miochannelread::CHANNEL_OPT;
  for (auto r : {poll_.register_(node_.rx(), node_token_, interest, opt),
                 poll_.register_(lsdb_.rx(), lsdb_token_, interest, opt)}) {
    if (!r.ok()) return ComponentError<>(component_error::CannotMIORegister{std::move(r).error()});
  }
  // The flush runs before PersistencyUp, so the LSDB's first changes are written after the old TIE
  // keys have been deleted; a failed flush ends start.
  if (connection_) {
    if (auto flushed = flush_stale_tie_keys(); !flushed.ok()) return std::move(flushed).error();
  }
  if (auto r = lsdb_.tx().send(ipc::FromLSDBOnRedisIPCMessage::PersistencyUp{}); !r.ok()) {
    return component_error::without_message(r.error());
  }
  // Armed even with nothing pending: if pending_ is still empty when it fires, write_batch writes
  // nothing and arm_write_timer leaves the timer idle.
  auto armed = timer_->set_timeout(LSDB_REDIS_WRITE_INTERVAL, timeout_value_);
  if (!armed.ok()) return ComponentError<>(component_error::TimerError{});
  write_timeout_ = armed.value();
  if (connection_) {
    auto watch = timer_->set_timeout(LSDB_REDIS_WATCH_INTERVAL, watch_value_);
    if (!watch.ok()) return ComponentError<>(component_error::TimerError{});
    watch_timeout_ = watch.value();
  }
  return std::nullopt;
}

// SCAN runs from cursor "0" until the server returns "0", and every key matching the TIE pattern
// is deleted. Only an unreadable first reply fails; a bad reply later ends the flush as a success
// and leaves the keys not yet scanned. Example: ("17", [a, b]) then ("0", [c]) deletes a, b and c
// in two rounds.
Result<void, ComponentError<>> LSDBOnRedis::flush_stale_tie_keys() {
  const std::string pattern = redispublisher::tie_key_pattern(encoding_prefix_);
  const std::string count = std::to_string(LSDB_REDIS_SCAN_COUNT);
  std::string cursor = "0";
  bool first = true;
  do {
    auto reply = connection_->command({"SCAN", cursor, "MATCH", pattern, "COUNT", count});
    // A readable reply is a two-element array: the next cursor as a string, then an array of keys.
    const bool readable = reply.ok() && reply.value().type == redispublisher::Reply::Type::Array &&
                          reply.value().elements.size() == 2 &&
                          reply.value().elements[0].type == redispublisher::Reply::Type::String &&
                          reply.value().elements[1].type == redispublisher::Reply::Type::Array;
    if (!readable) {
      if (!first) return {};
      const std::string text = reply.ok() ? "SCAN reply is not a cursor and a list of keys" : reply.error().display();
      return err(ComponentError<>(component_error::RedisError{text}));
    }
    first = false;
    cursor = reply.value().elements[0].str;
    for (const auto& key : reply.value().elements[1].elements) {
      // A key that cannot be deleted stays until its own expiry; the flush goes on.
      (void)connection_->command({"DEL", key.str});
    }
  } while (cursor != "0");
  return {};
}

// A failed poll is fatal. The first event that yields an exit ends the call, and the events after
// it in this batch are not served.
std::optional<ComponentError<>> LSDBOnRedis::step() {
  if (auto r = poll_.poll(events_); !r.ok()) runtime::fatal("LSDB persistence poll failed: " + r.error().to_string());
  for (const auto& event : events_) {
    if (auto exit = serve(event)) {
      if (exit->kind() != ComponentError<>::NormalExit) log_.error("finished with {}", exit->debug());
      return exit;
    }
  }
  return std::nullopt;
}

// Only NormalExit (the node's MoveToIdle) goes through the idle handshake: Idle2Node to the node,
// then serving the LSDB link in idle_until_quit until the node quits. The timers are cancelled on
// every path.
ComponentError<> LSDBOnRedis::finish(ComponentError<> exit) {
  if (exit.kind() != ComponentError<>::NormalExit) {
    cancel_write_timer();
    return exit;
  }
  if (auto r = node_.tx().send(ipc::Idle2Node{}); !r.ok()) {
    cancel_write_timer();
    return component_error::without_message(r.error());
  }
  miochannelread::IdleHandlers handlers;
  handlers.emplace(lsdb_token_, lsdb_);
  auto result = miochannelread::idle_until_quit(log_, poll_, node_token_, node_.rx(), handlers);
  cancel_write_timer();
  return result;
}

// timer_ is empty when start failed before creating it. Because both ids are reset, a second call
// does nothing.
void LSDBOnRedis::cancel_write_timer() {
  if (write_timeout_ && timer_) timer_->cancel_timeout(*write_timeout_);
  write_timeout_.reset();
  if (watch_timeout_ && timer_) timer_->cancel_timeout(*watch_timeout_);
  watch_timeout_.reset();
}

LSDBOnRedis::Outcome LSDBOnRedis::serve(const runtime::Event& event) {
  if (event.token == timer_token_) return serve_timer();
  if (event.token == node_token_) return serve_node();
  if (event.token == lsdb_token_) return serve_lsdb();
  // Only the three tokens from start are registered.
  runtime::fatal(fmt::format("LSDB persistence: event on unknown token {}", event.token.value));
}

// The watch's exit stops the loop; an expiry with any other value is skipped.
LSDBOnRedis::Outcome LSDBOnRedis::serve_timer() {
  while (auto expired = timer_->poll()) {
    if (*expired == watch_value_) {
      if (auto exit = watch_connection()) return exit;
      continue;
    }
    if (*expired != timeout_value_) continue;
    if (auto exit = write_batch()) return exit;
  }
  return std::nullopt;
}

// Armed only when a connection exists, so connection_ is set here. The id is reset because this
// timeout has fired. The watch then rearms itself and arms the write timer for any TIEs just
// requeued.
LSDBOnRedis::Outcome LSDBOnRedis::watch_connection() {
  watch_timeout_.reset();
  // A PING finds a server that closed the connection while nothing was
  // written; a broken connection is opened again when its back-off is over.
  if (connection_->usable()) (void)connection_->command({"PING"});
  // A generation other than the one last requeued means the connection was reopened.
  if (connection_->generation() != connection_generation_ && connection_->usable()) write_everything_again();
  auto watch = timer_->set_timeout(LSDB_REDIS_WATCH_INTERVAL, watch_value_);
  if (!watch.ok()) return ComponentError<>(component_error::TimerError{});
  watch_timeout_ = watch.value();
  return arm_write_timer();
}

void LSDBOnRedis::write_everything_again() {
  // Recording the generation here makes one reconnect cause a single requeue.
  connection_generation_ = connection_->generation();
  // A server that kept its keys (only the connection broke) must not lose
  // them meanwhile: TIEs are overwritten, and what is no longer current goes
  // only once everything has been written.
  sweep_due_ = true;
  for (const auto& [id, tie] : known_) pending_.insert_or_assign(id, tie);
  // Emptying the snapshot makes the next non-empty statistics count as changed, so they are
  // written again.
  last_statistics_ = statistics::DatabaseStatisticsMap{};
}

// Deletes every TIE key in Redis whose id is not in known_. Example: known_ holds A and B and
// Redis has keys for A, B and C, so only C is deleted. Returns false when the scan fails or the
// connection broke during the deletes, so sweep_due_ stays set for a later batch.
bool LSDBOnRedis::remove_tie_keys_not_known() {
  auto keys = connection_->scan_keys(redispublisher::tie_key_pattern(encoding_prefix_), LSDB_REDIS_SCAN_COUNT);
  if (!keys.ok()) return false;
  std::unordered_set<std::string> current;
  current.reserve(known_.size());
  for (const auto& [id, tie] : known_) current.insert(redispublisher::tie_key(id, encoding_prefix_));
  for (const auto& key : keys.value()) {
    // As at start, a key that cannot be deleted stays until its own expiry.
    if (!current.contains(key)) (void)connection_->command({"DEL", key});
  }
  return !connection_->broken();
}

// MoveToIdle is the only message the node may send here; anything else is fatal.
LSDBOnRedis::Outcome LSDBOnRedis::serve_node() {
  auto read = miochannelread::recv_on_token(log_, node_token_, node_.rx(), poll_);
  if (read.message) {
    if (!read.message->is<ipc::MoveToIdle>()) {
      runtime::fatal(fmt::format("LSDB persistence: unexpected message from node: {}", *read.message));
    }
    log_.debug("received MoveToIdle from node");
    return ComponentError<>(component_error::NormalExit{});
  }
  if (read.error) return std::move(*read.error);
  return std::nullopt;
}

// TIEsChanged overwrites both maps per TIE id, so a newer copy replaces an unwritten one and only
// the latest is written. TIEsExpired removes the TIE from both maps, so it is neither written nor
// requeued. Its Redis key is not deleted here; that is left to a later sweep or the key's own
// expiry. Other LSDB2Client kinds are ignored.
LSDBOnRedis::Outcome LSDBOnRedis::serve_lsdb() {
  auto read = miochannelread::recv_on_token(log_, lsdb_token_, lsdb_.rx(), poll_);
  if (read.message) {
    auto& message = *read.message;
    if (auto* client = message.get<ipc::LSDB2Client>()) {
      if (auto* changed = client->get<ipc::LSDB2Client::TIEsChanged>()) {
        log_.debug("{} tie change(s) from node", changed->ties.size());
        for (auto& tie : changed->ties) {
          known_.insert_or_assign(tie.key().id(), tie);
          pending_.insert_or_assign(tie.key().id(), std::move(tie));
        }
        if (auto exit = arm_write_timer()) return exit;
      } else if (auto* expired = client->get<ipc::LSDB2Client::TIEsExpired>()) {
        for (const auto& tie : expired->ties) {
          pending_.erase(tie.key().id());
          known_.erase(tie.key().id());
        }
        if (auto exit = arm_write_timer()) return exit;
      }
    } else if (auto* stats = message.get<ipc::FromLSDBIPCMessage::Statistics>()) {
      write_statistics(std::move(stats->statistics));
    } else {
      runtime::fatal(fmt::format("LSDB persistence: unexpected message from LSDB: {}", message));
    }
  }
  if (read.error) return std::move(*read.error);
  return std::nullopt;
}

// Arms only when no write timeout is outstanding and there is work (a pending TIE or a due sweep),
// so at most one write timeout exists. Example: with pending_ empty and no sweep due, nothing is
// armed until the next change.
LSDBOnRedis::Outcome LSDBOnRedis::arm_write_timer() {
  if (write_timeout_ || (pending_.empty() && !sweep_due_)) return std::nullopt;
  auto armed = timer_->set_timeout(LSDB_REDIS_WRITE_INTERVAL, timeout_value_);
  if (!armed.ok()) return ComponentError<>(component_error::TimerError{});
  write_timeout_ = armed.value();
  return std::nullopt;
}

// Takes up to LSDB_REDIS_WRITE_BATCH ids in pending_'s order. Each is erased before it is written,
// so a failed write drops that TIE from pending_ until a later change or a requeue.
LSDBOnRedis::Outcome LSDBOnRedis::write_batch() {
  write_timeout_.reset();
  // While the server is away the TIEs stay pending; the watch writes them
  // all once it is back.
  if (connection_ && connection_->usable() && connection_->generation() != connection_generation_) {
    write_everything_again();
  }
  if (connection_ && connection_->usable()) {
    // The ids are collected first so that erasing from pending_ does not disturb the loop over it.
    std::vector<ties::TIEID> batch;
    batch.reserve(std::min(pending_.size(), LSDB_REDIS_WRITE_BATCH));
    for (const auto& [id, tie] : pending_) {
      if (batch.size() == LSDB_REDIS_WRITE_BATCH) break;
      batch.push_back(id);
    }
    const uint64_t stamp = wall_seconds();
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    for (const auto& id : batch) {
      auto found = pending_.find(id);
      if (found == pending_.end()) continue;
      ties::TIEWeakAsyncRef tie = std::move(found->second);
      pending_.erase(found);
      if (auto key = write_tie(tie, stamp, batch.size())) keys.push_back(std::move(*key));
    }
    publish_tie_keys(keys, batch.size());
    // Example: with three batches' worth pending, the sweep runs only after the third batch, once
    // pending_ is empty.
    if (sweep_due_ && pending_.empty() && remove_tie_keys_not_known()) sweep_due_ = false;
  }
  return arm_write_timer();
}

// An entry without a parsed element has nothing to encode and is skipped. The sequence number and
// remaining lifetime are cast to the header's signed 32-bit fields, and the lifetime is also
// passed to write_to_redis.
std::optional<TIEToWrite> tie_to_write(const ties::TIEEntry& entry, const std::string& encoding_prefix) {
  if (!entry.parsed_element()) return std::nullopt;
  const uint32_t remaining = entry.key().remaining_lifetime();
  return TIEToWrite{redispublisher::tie_key(entry.key().id(), encoding_prefix),
                    encoding::TIEPacket{encoding::TIEHeader{entry.key().id().to_thrift(),
                                                            static_cast<int32_t>(entry.seq_nr()),
                                                            static_cast<int32_t>(remaining)},
                                        *entry.parsed_element()},
                    remaining};
}

redispublisher::RedisResult<void> write_tie_packet(redispublisher::RedisConnection& connection, const TIEToWrite& tie,
                                                  uint64_t stamp) {
  return redispublisher::write_to_redis(connection, tie.key, tie.packet, stamp, tie.remaining_lifetime);
}

// Gives an empty key when the entry has nothing to encode, and the Redis error when the write
// fails.
redispublisher::RedisResult<std::optional<std::string>> write_tie_entry(redispublisher::RedisConnection& connection,
                                                                        const ties::TIEEntry& entry,
                                                                        const std::string& encoding_prefix,
                                                                        uint64_t stamp) {
  auto tie = tie_to_write(entry, encoding_prefix);
  if (!tie) return std::optional<std::string>{};
  auto written = write_tie_packet(connection, *tie, stamp);
  if (!written.ok()) return err(std::move(written).error());
  return std::optional<std::string>{std::move(tie->key)};
}

// A TIE whose entry is gone is skipped. Failures of kind Down are not logged; others are logged
// with the size of the batch.
std::optional<std::string> LSDBOnRedis::write_tie(const ties::TIEWeakAsyncRef& tie, uint64_t stamp,
                                                  std::size_t batch_size) {
  auto entry = tie.weakref.lock();
  if (!entry) return std::nullopt;
  // The entry's lock is held only for the copy: a peer that floods or
  // acknowledges this TIE never waits for Redis.
  auto copied = entry->with([&](const ties::TIEEntry& e) -> std::optional<TIEToWrite> {
    log_.debug("Writing {} on {} @ {}", e.key().id().to_string(), redispublisher::tie_key(e.key().id(), encoding_prefix_),
               e.key().remaining_lifetime());
    return tie_to_write(e, encoding_prefix_);
  });
  // The strong reference is dropped before the Redis round trip.
  entry.reset();
  if (!copied) return std::nullopt;
  auto written = write_tie_packet(*connection_, *copied, stamp);
  if (!written.ok()) {
    if (written.error().kind() != redispublisher::RedisError::Kind::Down)
      log_.error("writing {} TIEs to redis failed: {}", batch_size, written.error().display());
    return std::nullopt;
  }
  return std::move(copied->key);
}

// Queueing stops at the first refused PUBLISH, but the pipeline is still ended, so the commands
// already queued are sent.
void LSDBOnRedis::publish_tie_keys(const std::vector<std::string>& keys, std::size_t batch_size) {
  if (keys.empty()) return;
  // All the announcements in one round trip, in order.
  connection_->begin_pipeline();
  for (const auto& key : keys) {
    if (!connection_->queue({"PUBLISH", lsdb_channel_, key}).ok()) break;
  }
  if (auto sent = connection_->end_pipeline(); !sent.ok()) {
    if (sent.error().kind() != redispublisher::RedisError::Kind::Down)
      log_.error("publishing {} keys to redis channel {} failed", batch_size, lsdb_channel_);
  }
}

// last_statistics_ is updated even when nothing was written (no connection, an unusable one, or a
// failed write). An unchanged later snapshot is therefore not retried until write_everything_again
// clears it.
void LSDBOnRedis::write_statistics(statistics::DatabaseStatisticsMap snapshot) {
  if (snapshot != last_statistics_ && connection_ && connection_->usable()) {
    const uint64_t stamp = wall_seconds();
    const std::string key = redispublisher::statistics_redis_key<statistics::DatabaseStatisticsMap>(statistics_prefix_);
    auto written = redispublisher::write_to_redis(*connection_, key, snapshot, stamp);
    if (!written.ok()) {
      log_.error("writing stats to redis failed: {}", written.error().display());
    } else if (auto published = connection_->command({"PUBLISH", statistics_channel_, key}); !published.ok()) {
      log_.error("publishing stats to redis failed: {}", published.error().display());
    }
  }
  last_statistics_ = std::move(snapshot);
}

}  // namespace rift_lsdb::redispersistence
