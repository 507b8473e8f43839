// Helpers for tests of stored layouts: the command blocks a write is
// expected to send, a dump of everything the server holds, and a fixture
// with its own server, a connection and a MONITOR recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rift_foundation/models/redispublisher/connection.hpp"
#include "support/redis_server.hpp"

namespace rift_test {

using Lines = std::vector<std::string>;

Lines cat(std::initializer_list<Lines> parts);

// The rendered commands of one write, for a given stamp and expiry.
struct Blocks {
  std::string stamp;
  std::string expiry;

  Lines tx(const Lines& body) const;
  // The own key of a record, map, sequence or union: SET stamp, EXPIRE.
  Lines own(const std::string& k) const;
  // An own key with its :MAPSIZE or :ARRAYSIZE.
  Lines sized(const std::string& k, const std::string& suffix, std::size_t n) const;
  // A scalar: DEL, SET, EXPIRE.
  Lines leaf(const std::string& k, const std::string& v) const;
  // An enumeration: SET, EXPIRE.
  Lines enum_leaf(const std::string& k, const std::string& v) const;
  // A Redis set or hash: DEL, the command, EXPIRE.
  Lines collection(const std::string& k, const std::string& command_and_args) const;
  // The DEL an optional field sends first.
  static Lines opt(const std::string& k) { return {"DEL " + k}; }
};

// One key as the server holds it: strings as stored, sets as their sorted
// members and hashes as field=value pairs, both space-separated in braces,
// lists as their elements in brackets; ttl in seconds (-1 none).
struct Stored {
  std::string value;
  int64_t ttl = -2;
};
std::map<std::string, Stored> dump(rift_foundation::models::redispublisher::RedisConnection& conn);
// The dump's values alone.
std::map<std::string, std::string> dump_values(rift_foundation::models::redispublisher::RedisConnection& conn);

class RedisLayoutTest : public testing::Test {
 protected:
  void SetUp() override;

  Lines commands() { return monitor.take_rendered(*conn); }
  bool exists(const std::string& key);
  void set(const std::string& key, const std::string& value);
  void del(const std::string& key);
  std::optional<std::string> get(const std::string& key);
  void flush();

  RedisServer server;
  std::optional<rift_foundation::models::redispublisher::RedisConnection> conn;
  RedisMonitor monitor{server.port()};
};

}  // namespace rift_test
