#include "rift_foundation/models/redispublisher/redis_url.hpp"

#include <cctype>
#include <charconv>
#include <ostream>

namespace rift_foundation::models::redispublisher {

namespace {

RedisResult<RedisUrl> refuse(std::string why) { return err(RedisError::invalid_url(std::move(why))); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]);
    int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool valid_host_name(std::string_view h) {
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return !h.empty();
}

bool valid_ipv6_literal(std::string_view h) {
  for (char c : h)
    if (hex_digit(c) < 0 && c != ':' && c != '.') return false;
  return h.find(':') != std::string_view::npos;
}

template <class N>
std::optional<N> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  N v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RedisResult<RedisUrl> RedisUrl::parse(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return refuse("not a redis URL: it must begin with redis://");
  std::string_view scheme = text.substr(0, sep);
  if (iequals(scheme, "rediss")) return refuse("rediss:// (Redis over TLS) is not supported; use redis://");
  if (!iequals(scheme, "redis")) return refuse("unsupported URL scheme: only redis:// is accepted");

  std::string_view rest = text.substr(sep + 3);
  auto end_of_authority = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end_of_authority);
  std::string_view path = end_of_authority == std::string_view::npos ? std::string_view{} : rest.substr(end_of_authority);
  if (path.find_first_of("?#") != std::string_view::npos)
    return refuse("query parameters and fragments are not supported in a redis URL");

  RedisUrl url;
  std::string_view hostport = authority;
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return refuse("malformed percent-escape in the user name of the redis URL");
    if (!user->empty()) url.username_ = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return refuse("malformed percent-escape in the password of the redis URL");
      if (!password->empty()) url.password_ = std::move(*password);
    }
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return refuse("unterminated IPv6 address in the redis URL");
    host = hostport.substr(1, close - 1);
    if (!valid_ipv6_literal(host)) return refuse("invalid IPv6 address in the redis URL");
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("unexpected text after the IPv6 address in the redis URL");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return refuse("the redis URL has no host");
    if (!valid_host_name(host)) return refuse("invalid host name in the redis URL");
  }
  url.host_ = std::string(host);

  if (has_port) {
    auto port = decimal<uint32_t>(port_text);
    if (!port || *port == 0 || *port > 65535) return refuse("invalid port in the redis URL: expected 1 to 65535");
    url.port_ = static_cast<uint16_t>(*port);
  }

  if (path.size() > 1) {
    auto db = decimal<uint32_t>(path.substr(1));
    if (!db || *db > 2147483647u) return refuse("invalid database number in the redis URL");
    url.db_ = *db;
  }
  return url;
}

namespace {

// Every byte but the unreserved ones as %XX, so that parse() decodes it back.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string RedisUrl::connection_url() const {
  std::string s = "redis://";
  if (username_) s += percent_encode(*username_);
  if (password_) {
    s += ':';
    s += percent_encode(*password_);
  }
  if (username_ || password_) s += '@';
  // The printable form with everything up to its '@' (the host has none) replaced.
  const std::string shown = to_string();
  const std::size_t at = shown.rfind('@');
  return s + shown.substr(at == std::string::npos ? std::string_view("redis://").size() : at + 1);
}

std::string RedisUrl::to_string() const {
  std::string s = "redis://";
  if (username_) s += *username_;
  if (password_) s += ":***";
  if (username_ || password_) s += '@';
  if (host_.find(':') != std::string::npos) {
    s += '[';
    s += host_;
    s += ']';
  } else {
    s += host_;
  }
  s += ':';
  s += std::to_string(port_);
  if (db_) {
    s += '/';
    s += std::to_string(*db_);
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const RedisUrl& url) { return os << url.to_string(); }

}  // namespace rift_foundation::models::redispublisher
