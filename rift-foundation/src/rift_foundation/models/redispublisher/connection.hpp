// One blocking connection to a Redis server, owned by the thread that uses
// it. Commands always travel as argument vectors, never as formatted text,
// so no argument can change what a command does.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rift_foundation/models/redispublisher/redis_error.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/runtime/log.hpp"

struct redisContext;
struct redisReply;

namespace rift_foundation::models::redispublisher {

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds command_timeout{5000};
};

// A reply of the server, copied out of the client library.
struct Reply {
  enum class Type : uint8_t { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  int64_t integer = 0;
  std::string str;  // Status, Error and String
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::Nil; }
};

// Commands that RedisConnection::exec_transaction sends between MULTI and
// EXEC, in the order added.
class Transaction {
 public:
  Transaction& add(std::initializer_list<std::string_view> args);
  Transaction& add(std::span<const std::string_view> args);
  std::size_t size() const { return counts_.size(); }
  bool empty() const { return counts_.empty(); }
  void clear();

 private:
  friend class RedisConnection;
  std::vector<std::string> args_;
  std::vector<std::size_t> counts_;
};

class RedisConnection {
 public:
  // Connects, then sends AUTH when the URL holds a password (with the user
  // name when it holds one) and SELECT when it names a database.
  static RedisResult<RedisConnection> open(const RedisUrl& url, const ConnectOptions& options = {});

  RedisConnection(RedisConnection&& other) noexcept;
  RedisConnection& operator=(RedisConnection&& other) noexcept;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;
  ~RedisConnection();

  // After an I/O failure or a time-out the connection is of no further use:
  // the replies of the server can no longer be matched to their commands.
  bool broken() const;

  // From now on a broken connection is opened again on a later use, at most
  // once per back-off (REOPEN_FIRST_BACKOFF, doubling up to
  // REOPEN_MAX_BACKOFF); until then every use fails at once with an error of
  // kind Down. One error line is logged when it breaks and one info line when
  // it is back, both naming `what` and the server.
  void reopen_when_broken(runtime::Logger log, std::string what);
  // Counts the re-openings: a user that sees it change writes what it
  // mirrors again, since the server may have lost it.
  uint64_t generation() const { return generation_; }
  // Usable now, after re-opening a broken connection when that is due.
  bool usable();

  // One command, its reply returned; an error reply is a Response error.
  RedisResult<Reply> command(std::initializer_list<std::string_view> args);
  RedisResult<Reply> command(std::span<const std::string_view> args);

  // MULTI, the commands and EXEC in one write, then every answer read. Fails
  // on a broken connection, a refused MULTI, a command not QUEUED, an
  // aborted or nil EXEC and any error among the EXEC results.
  RedisResult<void> exec_transaction(const Transaction& tx);

  // A command whose reply only tells success or failure. Inside a pipeline
  // it is only queued; outside it is sent and its reply awaited.
  RedisResult<void> queue(std::initializer_list<std::string_view> args);

  // Pipelining: between begin_pipeline and end_pipeline, exec_transaction and
  // queue only append to the output, and end_pipeline sends what is left and
  // reads every reply, returning the first failure. The server runs the
  // commands in order, so a reader of Redis sees the same sequence of states
  // as with one round trip per command. command() sends the queued commands
  // and reads their replies first, so a read sees every write before it.
  // begin_pipeline returns false (and changes nothing) inside a pipeline:
  // only the outermost caller ends it.
  bool begin_pipeline();
  RedisResult<void> end_pipeline();

  // Every key matching the pattern (SCAN with MATCH until the cursor comes
  // back to 0), each once, in ascending byte order.
  RedisResult<std::vector<std::string>> scan_keys(std::string_view pattern, uint32_t count_hint = 100);

  static constexpr std::chrono::milliseconds REOPEN_FIRST_BACKOFF{100};
  static constexpr std::chrono::milliseconds REOPEN_MAX_BACKOFF{2000};
  // Queued units after which a pipeline reads the replies so far.
  static constexpr std::size_t PIPELINE_DRAIN_UNITS = 1024;

 private:
  // What the replies of one queued unit must look like.
  struct Expected {
    std::size_t transaction_size;  // commands between MULTI and EXEC
    bool transaction;
  };
  struct Reopening {
    runtime::Logger log;
    std::string what;
    std::chrono::milliseconds backoff = REOPEN_FIRST_BACKOFF;
    std::chrono::steady_clock::time_point next_attempt{};
    bool down_logged = false;
  };

  RedisConnection(redisContext* context, const RedisUrl& url, const ConnectOptions& options)
      : ctx_(context), url_(url), options_(options) {}
  RedisResult<Reply> next_reply();
  RedisError broken_error();
  RedisResult<void> ready();
  void append_transaction(const Transaction& tx);
  RedisResult<void> read_transaction_replies(std::size_t size);
  // Sends the queued units and reads their replies; the first failure is
  // kept for end_pipeline and returned.
  RedisResult<void> drain();

  redisContext* ctx_ = nullptr;
  RedisUrl url_;
  ConnectOptions options_;
  std::optional<Reopening> reopening_;
  uint64_t generation_ = 0;
  bool pipelining_ = false;
  std::vector<Expected> queued_;
  std::optional<RedisError> pipeline_error_;
};

}  // namespace rift_foundation::models::redispublisher
