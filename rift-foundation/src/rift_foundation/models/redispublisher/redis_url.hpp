// A parsed redis://[user[:password]@]host[:port][/db] URL. The password is
// kept for AUTH only: every printable form of the URL shows "***" instead.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "rift_foundation/models/redispublisher/redis_error.hpp"

namespace rift_foundation::models::redispublisher {

inline constexpr uint16_t DEFAULT_REDIS_PORT = 6379;

class RedisUrl {
 public:
  // Accepts only the redis:// scheme; TLS (rediss://), Unix sockets and
  // query parameters are refused. No error text quotes the input, since the
  // input may hold the password.
  static RedisResult<RedisUrl> parse(std::string_view text);

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  std::optional<uint32_t> db() const { return db_; }
  const std::optional<std::string>& username() const { return username_; }
  bool has_password() const { return password_.has_value(); }
  // The secret itself, for the AUTH command; never print it.
  const std::optional<std::string>& password() const { return password_; }

  // redis://user:***@host:port/db
  std::string to_string() const;
  // The URL with its password, in a form that parse() turns back into this
  // URL: for a thread that opens a connection of its own. Never print it.
  std::string connection_url() const;

  friend bool operator==(const RedisUrl&, const RedisUrl&) = default;

 private:
  std::string host_;
  uint16_t port_ = DEFAULT_REDIS_PORT;
  std::optional<uint32_t> db_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
};

std::ostream& operator<<(std::ostream& os, const RedisUrl& url);

}  // namespace rift_foundation::models::redispublisher

template <>
struct fmt::formatter<rift_foundation::models::redispublisher::RedisUrl> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const rift_foundation::models::redispublisher::RedisUrl& url, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(url.to_string(), ctx);
  }
};
