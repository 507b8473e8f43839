// The node's one check of its Redis server: open a connection and read the
// server's major version from INFO. An old or unreadable version is only
// warned about; the connection is kept whenever it opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/models/redispublisher/redis_url.hpp"
#include "rift_foundation/runtime/log.hpp"

namespace rift_node::runhelpers {

// The major version in an INFO reply: the first line that begins with
// "redis_version", its text after ":" up to the first ".", as a decimal
// number. None when any of it is missing or not a number.
std::optional<uint32_t> redis_major_version(std::string_view info);

// Logs ERRO "cannot open redis: <error>" and gives none when the server
// cannot be reached; WARN "cannot determine redis version" or "REDIS version
// too old, may cause problems, use at least 3.x" otherwise. No line shows
// the URL's password.
std::optional<rift_foundation::models::redispublisher::RedisConnection> open_and_check_redis(
    const rift_foundation::runtime::Logger& log, const rift_foundation::models::redispublisher::RedisUrl& url);

}  // namespace rift_node::runhelpers
