/*
 * Opens the node's Redis connection, asks the server for INFO and parses the major version out of
 * the reply, warning rather than failing on anything odd.
 */
#include "rift_node/runhelpers_redis.hpp"

#include <charconv>

namespace rift_node::runhelpers {

namespace redispublisher = rift_foundation::models::redispublisher;

std::optional<uint32_t> redis_major_version(std::string_view info) {
  constexpr std::string_view key = "redis_version";
  std::optional<std::string_view> line;
  // After the last line, start becomes info.size() + 1, which ends the loop; a last line without a
  // newline is still examined.
  for (std::size_t start = 0; start <= info.size();) {
    const std::size_t end = std::min(info.find('\n', start), info.size());
    const std::string_view candidate = info.substr(start, end - start);
    if (candidate.starts_with(key)) {
      line = candidate;
      break;
    }
    start = end + 1;
  }
  if (!line) return std::nullopt;
  const std::size_t colon = line->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line->substr(colon + 1);
  value = value.substr(0, value.find(':'));
  // For "redis_version:6.2.7\r" the value becomes "6.2.7\r", then "6", giving 6; a value such as
  // "7\r" with no dot keeps the "\r", which stops from_chars early and gives none.
  value = value.substr(0, value.find('.'));
  uint32_t major = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), major);
  if (ec != std::errc{} || ptr != value.data() + value.size() || value.empty()) return std::nullopt;
  return major;
}

std::optional<redispublisher::RedisConnection> open_and_check_redis(const rift_foundation::runtime::Logger& log,
                                                                    const redispublisher::RedisUrl& url) {
  auto opened = redispublisher::RedisConnection::open(url);
  if (!opened.ok()) {
    log.error("cannot open redis: {}", opened.error().display());
    return std::nullopt;
  }
  auto connection = std::move(opened).value();
  std::optional<uint32_t> major;
  if (auto info = connection.command({"INFO"}); info.ok() && info->type == redispublisher::Reply::Type::String) {
    major = redis_major_version(info->str);
  }
  if (!major) {
    log.warn("cannot determine redis version");
  } else if (*major <= 2) {
    log.warn("REDIS version too old, may cause problems, use at least 3.x");
  }
  return connection;
}

}  // namespace rift_node::runhelpers
