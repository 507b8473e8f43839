/*
 * Wraps one blocking hiredis connection that sends commands, runs MULTI/EXEC transactions and
 * pipelines commands, copying each library reply into a Reply before freeing it. command(),
 * exec_transaction() and queue() all pass through ready(), which re-opens a broken context on a
 * back-off schedule when reopen_when_broken was called, and bumps generation_ on success. In a
 * pipeline, commands are only appended to the context's output buffer while queued_ records the
 * shape of their replies; drain() later reads those replies in the same order. The first pipeline
 * failure stays in pipeline_error_ until end_pipeline, and every write runs under a SigpipeGuard
 * so a vanished server does not end the process.
 */
#include "rift_foundation/models/redispublisher/connection.hpp"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace rift_foundation::models::redispublisher {

namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Recursively deep-copies a library reply so it outlives freeReplyObject; any reply type not
// listed, nil included, becomes Nil.
Reply copy_reply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(copy_reply(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

// Splits milliseconds into whole seconds and microseconds, e.g. 2500 ms gives tv_sec 2 and tv_usec
// 500000.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// A server's error text for AUTH is shown to the user; make sure it can
// never carry the secret back.
std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // Each match becomes three asterisks and the search resumes just past them, so the inserted text
  // is never rescanned; e.g. secret "ab" in "xaby" gives "x***y".
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
    text.replace(pos, secret.size(), "***");
  return text;
}

// Only formats the command into the context's output buffer; nothing is sent until a reply is
// read. argv and lens are scratch vectors cleared on each call so callers can reuse them.
void append_argv(redisContext* ctx, std::span<const std::string_view> args, std::vector<const char*>& argv,
                 std::vector<std::size_t>& lens) {
  argv.clear();
  lens.clear();
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data());
}

// A write to a server that has gone away raises SIGPIPE, whose default
// action ends the process. For the guard's lifetime SIGPIPE is blocked in
// this thread; a SIGPIPE that our write raised (the connection broke, and
// none was pending before) is consumed before the mask is restored, so the
// caller sees only the broken connection. The process-wide disposition is
// left alone.
class SigpipeGuard {
 public:
  explicit SigpipeGuard(const redisContext* ctx) : ctx_(ctx) {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers a SIGPIPE that was already pending so the destructor never swallows a signal this
    // guard did not cause.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    // A SIGPIPE is consumed only when the write left the context in error, which is the case a
    // broken pipe produces.
    if (!was_pending_ && ctx_->err != 0) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        // A zero timeout takes the pending SIGPIPE without blocking; the wait is retried only when
        // a handler interrupted it.
        while (sigtimedwait(&sigpipe_, nullptr, &none) == -1 && errno == EINTR) {
        }
      }
    }
    // The mask is restored only after the pending signal has been taken, so it is not delivered on
    // unblocking.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  const redisContext* ctx_;
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

Transaction& Transaction::add(std::initializer_list<std::string_view> args) {
  return add(std::span<const std::string_view>(args.begin(), args.size()));
}

// Arguments are flattened into args_ and counts_ keeps each command's length, e.g.
// add({"SET","k","v"}) then add({"DEL","k"}) gives five strings and counts {3, 2}.
Transaction& Transaction::add(std::span<const std::string_view> args) {
  for (auto a : args) args_.emplace_back(a);
  counts_.push_back(args.size());
  return *this;
}

void Transaction::clear() {
  args_.clear();
  counts_.clear();
}

RedisResult<RedisConnection> RedisConnection::open(const RedisUrl& url, const ConnectOptions& options) {
  redisContext* ctx = redisConnectWithTimeout(url.host().c_str(), url.port(), to_timeval(options.connect_timeout));
  if (ctx == nullptr) return err(RedisError::io("cannot allocate a redis connection"));
  // The connection object exists before the checks below, so its destructor frees ctx on each
  // early error return.
  RedisConnection conn(ctx, url, options);
  std::string where = url.host() + ":" + std::to_string(url.port());
  if (ctx->err != 0) return err(RedisError::io("cannot connect to redis at " + where + ": ", std::string(ctx->errstr)));
  if (redisSetTimeout(ctx, to_timeval(options.command_timeout)) != REDIS_OK)
    return err(RedisError::io("cannot set the command time-out: ", std::string(ctx->errstr)));

  if (url.password()) {
    const std::string& secret = *url.password();
    // The AUTH is sent through command(), which needs the command time-out already set above.
    auto r = url.username() ? conn.command({"AUTH", *url.username(), secret}) : conn.command({"AUTH", secret});
    if (!r.ok()) {
      const RedisError& e = r.error();
      // Transport failures pass through unchanged; only a refusal by the server becomes an Auth
      // error, with the password removed from its text.
      if (e.kind() != RedisError::Kind::Response) return err(e);
      return err(RedisError(RedisError::Kind::Auth, "redis refused AUTH: ",
                            without_secret(e.detail().value_or(""), secret)));
    }
  }
  if (url.db()) {
    std::string db = std::to_string(*url.db());
    auto r = conn.command({"SELECT", db});
    if (!r.ok()) return err(r.error());
  }
  return conn;
}

// The source keeps a null context and pipelining_ false, so its destructor frees nothing and it
// holds no pipeline.
RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      url_(std::move(other.url_)),
      options_(other.options_),
      reopening_(std::move(other.reopening_)),
      generation_(other.generation_),
      pipelining_(std::exchange(other.pipelining_, false)),
      queued_(std::move(other.queued_)),
      pipeline_error_(std::move(other.pipeline_error_)) {}

RedisConnection& RedisConnection::operator=(RedisConnection&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) redisFree(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    url_ = std::move(other.url_);
    options_ = other.options_;
    reopening_ = std::move(other.reopening_);
    generation_ = other.generation_;
    pipelining_ = std::exchange(other.pipelining_, false);
    queued_ = std::move(other.queued_);
    pipeline_error_ = std::move(other.pipeline_error_);
  }
  return *this;
}

RedisConnection::~RedisConnection() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

bool RedisConnection::broken() const { return ctx_ == nullptr || ctx_->err != 0; }

// Only the first call after a break logs and starts the back-off schedule; down_logged keeps later
// calls silent until ready() re-opens.
RedisError RedisConnection::broken_error() {
  if (ctx_ == nullptr) return RedisError::io("the redis connection is closed");
  std::string cause(ctx_->errstr);
  if (reopening_ && !reopening_->down_logged) {
    reopening_->down_logged = true;
    reopening_->backoff = REOPEN_FIRST_BACKOFF;
    reopening_->next_attempt = std::chrono::steady_clock::now() + REOPEN_FIRST_BACKOFF;
    reopening_->log.error("redis connection {} to {} broken: {}", reopening_->what, url_.to_string(), cause);
  }
  return RedisError::io("the redis connection is broken: ", std::move(cause));
}

void RedisConnection::reopen_when_broken(runtime::Logger log, std::string what) {
  Reopening r{std::move(log), std::move(what)};
  reopening_.emplace(std::move(r));
}

bool RedisConnection::usable() { return ready().ok(); }

// Back-off trace: broken at t, first attempt at t+100 ms; each failed open doubles the wait (200,
// 400, 800, 1600 ms) up to 2000 ms. Calls before next_attempt fail at once with Down without
// trying to connect.
RedisResult<void> RedisConnection::ready() {
  if (!broken()) return {};
  if (!reopening_) return err(broken_error());
  // Makes sure the break is logged and next_attempt is set even when no command has failed on it
  // yet.
  if (!reopening_->down_logged) (void)broken_error();
  const auto now = std::chrono::steady_clock::now();
  if (now < reopening_->next_attempt) return err(RedisError::down("the redis connection is down"));
  auto fresh = open(url_, options_);
  if (!fresh.ok()) {
    reopening_->backoff = std::min(reopening_->backoff * 2, REOPEN_MAX_BACKOFF);
    reopening_->next_attempt = now + reopening_->backoff;
    return err(RedisError::down("the redis connection is down"));
  }
  if (ctx_ != nullptr) redisFree(ctx_);
  // The fresh object's context is taken and its pointer nulled, so its destructor does not free
  // the context now owned here.
  ctx_ = std::exchange(fresh.value().ctx_, nullptr);
  // Replies expected from the old context will never arrive on the new one, so the pending units
  // are dropped.
  queued_.clear();
  ++generation_;
  reopening_->down_logged = false;
  reopening_->backoff = REOPEN_FIRST_BACKOFF;
  reopening_->log.info("redis connection {} to {} is back", reopening_->what, url_.to_string());
  return {};
}

// redisGetReply first flushes the output buffer, then blocks for one reply; a failure or null
// reply means the context is broken.
RedisResult<Reply> RedisConnection::next_reply() {
  void* raw = nullptr;
  if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return err(broken_error());
  ReplyPtr r(static_cast<redisReply*>(raw));
  return copy_reply(r.get());
}

RedisResult<Reply> RedisConnection::command(std::initializer_list<std::string_view> args) {
  return command(std::span<const std::string_view>(args.begin(), args.size()));
}

// Inside a pipeline the queued replies are read first so this reply is not confused with theirs;
// after an earlier pipeline failure drain returns that failure and nothing is sent.
RedisResult<Reply> RedisConnection::command(std::span<const std::string_view> args) {
  if (pipelining_) {
    if (auto d = drain(); !d.ok()) return err(std::move(d).error());
  }
  if (auto r = ready(); !r.ok()) return err(std::move(r).error());
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  void* raw = nullptr;
  {
    // The guard's scope ends right after the round trip, so the signal mask is restored before any
    // error handling.
    SigpipeGuard guard(ctx_);
    raw = redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data());
  }
  if (raw == nullptr) return err(broken_error());
  ReplyPtr r(static_cast<redisReply*>(raw));
  Reply reply = copy_reply(r.get());
  // An error reply leaves the connection usable; it is reported as a Response error, not as a
  // broken connection.
  if (reply.type == Reply::Type::Error) return err(RedisError::response("redis replied with an error: ", reply.str));
  return reply;
}

// MULTI, each command and EXEC are appended in order without sending anything; the replies are
// read by read_transaction_replies.
void RedisConnection::append_transaction(const Transaction& tx) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  static constexpr std::string_view multi[] = {"MULTI"};
  static constexpr std::string_view exec[] = {"EXEC"};
  append_argv(ctx_, multi, argv, lens);
  std::vector<std::string_view> views;
  std::size_t next = 0;
  for (std::size_t count : tx.counts_) {
    // Slices one command out of the flat args_, e.g. counts {3, 2} give args_[0..3) then
    // args_[3..5).
    views.assign(tx.args_.begin() + static_cast<std::ptrdiff_t>(next),
                 tx.args_.begin() + static_cast<std::ptrdiff_t>(next + count));
    next += count;
    append_argv(ctx_, views, argv, lens);
  }
  append_argv(ctx_, exec, argv, lens);
}

RedisResult<void> RedisConnection::read_transaction_replies(std::size_t size) {
  // Every answer is read before judging, so the next command meets its own
  // reply and not one left over from this transaction.
  std::optional<RedisError> first;
  auto note = [&first](RedisError e) {
    if (!first) first = std::move(e);
  };
  // The first read sends whatever is still in the output buffer.
  auto multi_reply = [this] {
    SigpipeGuard guard(ctx_);
    return next_reply();
  }();
  // A failed read leaves the reply stream out of step, so it is returned at once instead of noted.
  if (!multi_reply.ok()) return err(multi_reply.error());
  if (multi_reply->type != Reply::Type::Status || multi_reply->str != "OK")
    note(RedisError::response("redis refused MULTI: ", multi_reply->str));
  for (std::size_t i = 0; i < size; ++i) {
    auto r = next_reply();
    if (!r.ok()) return err(r.error());
    if (r->type != Reply::Type::Status || r->str != "QUEUED")
      note(RedisError::response("redis did not queue a command of the transaction: ", r->str));
  }
  auto exec_reply = next_reply();
  if (!exec_reply.ok()) return err(exec_reply.error());
  switch (exec_reply->type) {
    case Reply::Type::Nil:
      note(RedisError::exec_abort("redis aborted the transaction (EXEC returned nil)"));
      break;
    case Reply::Type::Error:
      note(RedisError::exec_abort("redis aborted the transaction: ", exec_reply->str));
      break;
    case Reply::Type::Array:
      // Only the first failing command of EXEC's results is reported.
      for (const Reply& e : exec_reply->elements) {
        if (e.type == Reply::Type::Error) {
          note(RedisError::response("a command of the transaction failed: ", e.str));
          break;
        }
      }
      break;
    default:
      // Any other reply type to EXEC, such as a Status or an Integer, is unexpected.
      note(RedisError::type("unexpected reply to EXEC"));
      break;
  }
  if (first) return err(std::move(*first));
  return {};
}

RedisResult<void> RedisConnection::exec_transaction(const Transaction& tx) {
  if (pipelining_) {
    // After a pipeline failure nothing more is appended; the same error is returned until
    // end_pipeline.
    if (pipeline_error_) return err(*pipeline_error_);
    if (broken()) return err(broken_error());
    append_transaction(tx);
    // Records that this unit answers with one MULTI reply, tx.size() QUEUED replies and one EXEC
    // reply.
    queued_.push_back({tx.size(), true});
    // Bounds what waits in the output buffer and in the server's reply
    // buffer for one very large write.
    if (queued_.size() >= PIPELINE_DRAIN_UNITS) return drain();
    return {};
  }
  if (auto r = ready(); !r.ok()) return err(std::move(r).error());
  append_transaction(tx);
  return read_transaction_replies(tx.size());
}

RedisResult<void> RedisConnection::queue(std::initializer_list<std::string_view> args) {
  if (!pipelining_) {
    // Outside a pipeline the reply's content is discarded; only success or failure is returned.
    auto r = command(args);
    if (!r.ok()) return err(std::move(r).error());
    return {};
  }
  if (pipeline_error_) return err(*pipeline_error_);
  if (broken()) return err(broken_error());
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  append_argv(ctx_, std::span<const std::string_view>(args.begin(), args.size()), argv, lens);
  // A plain command expects one reply, judged only on whether it is an error.
  queued_.push_back({0, false});
  if (queued_.size() >= PIPELINE_DRAIN_UNITS) return drain();
  return {};
}

RedisResult<void> RedisConnection::drain() {
  std::vector<Expected> units;
  // Swapping empties queued_ before reading, so a unit is never read twice even when this returns
  // early.
  units.swap(queued_);
  for (const Expected& unit : units) {
    // Once the context breaks, no further replies can be read and the remaining units are dropped.
    if (broken()) {
      pipeline_error_ = broken_error();
      break;
    }
    RedisResult<void> r = [&]() -> RedisResult<void> {
      if (unit.transaction) return read_transaction_replies(unit.transaction_size);
      auto reply = [this] {
        SigpipeGuard guard(ctx_);
        return next_reply();
      }();
      if (!reply.ok()) return err(std::move(reply).error());
      if (reply->type == Reply::Type::Error)
        return err(RedisError::response("redis replied with an error: ", reply->str));
      return {};
    }();
    // Later units are still read after a failure so the reply stream stays aligned; only the first
    // error is kept.
    if (!r.ok() && !pipeline_error_) pipeline_error_ = std::move(r).error();
  }
  if (pipeline_error_) return err(*pipeline_error_);
  return {};
}

bool RedisConnection::begin_pipeline() {
  if (pipelining_) return false;
  // A broken connection is re-opened (when due) before the first queued
  // command; otherwise the pipeline fails as its first command would.
  if (auto r = ready(); !r.ok()) pipeline_error_ = std::move(r).error();
  pipelining_ = true;
  return true;
}

RedisResult<void> RedisConnection::end_pipeline() {
  // A stored error means queued_ was already swapped out by drain or never filled, so there is
  // nothing left to read.
  RedisResult<void> result = pipeline_error_ ? RedisResult<void>(err(*pipeline_error_)) : drain();
  // The pipeline state is reset whatever the result, so the next begin_pipeline starts fresh.
  pipelining_ = false;
  queued_.clear();
  pipeline_error_.reset();
  return result;
}

RedisResult<std::vector<std::string>> RedisConnection::scan_keys(std::string_view pattern, uint32_t count_hint) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // A hint of 0 is sent as COUNT 1.
  std::string count = std::to_string(count_hint == 0 ? 1 : count_hint);
  do {
    // Each step goes through command(), so inside a pipeline the queued replies are read before
    // the first SCAN.
    auto r = command({"SCAN", cursor, "MATCH", pattern, "COUNT", count});
    if (!r.ok()) return err(r.error());
    Reply& reply = *r;
    if (reply.type != Reply::Type::Array || reply.elements.size() != 2 ||
        reply.elements[0].type != Reply::Type::String || reply.elements[1].type != Reply::Type::Array)
      return err(RedisError::type("unexpected reply to SCAN"));
    cursor = std::move(reply.elements[0].str);
    for (Reply& k : reply.elements[1].elements) {
      if (k.type != Reply::Type::String) return err(RedisError::type("unexpected key in a reply to SCAN"));
      keys.push_back(std::move(k.str));
    }
  } while (cursor != "0");
  // SCAN may return a key more than once across iterations, so the keys are sorted and duplicates
  // removed.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace rift_foundation::models::redispublisher
