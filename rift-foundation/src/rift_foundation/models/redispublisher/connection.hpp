// One blocking connection to a Redis server, owned by the thread that uses
// it. Commands always travel as argument vectors, never as formatted text,
// so no argument can change what a command does.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rift_foundation/models/redispublisher/redis_error.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"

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

  // One command, its reply returned; an error reply is a Response error.
  RedisResult<Reply> command(std::initializer_list<std::string_view> args);
  RedisResult<Reply> command(std::span<const std::string_view> args);

  // MULTI, the commands and EXEC in one write, then every answer read. Fails
  // on a broken connection, a refused MULTI, a command not QUEUED, an
  // aborted or nil EXEC and any error among the EXEC results.
  RedisResult<void> exec_transaction(const Transaction& tx);

  // Every key matching the pattern (SCAN with MATCH until the cursor comes
  // back to 0), each once, in ascending byte order.
  RedisResult<std::vector<std::string>> scan_keys(std::string_view pattern, uint32_t count_hint = 100);

 private:
  explicit RedisConnection(redisContext* context) : ctx_(context) {}
  RedisResult<Reply> next_reply();
  RedisError broken_error() const;

  redisContext* ctx_ = nullptr;
};

}  // namespace rift_foundation::models::redispublisher
