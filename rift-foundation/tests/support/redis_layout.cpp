/*
 * Builds the MULTI/EXEC command blocks that layout tests expect to see recorded, and turns every
 * key a server holds into a comparable string plus its TTL. Blocks renders each block from its own
 * stamp and expiry strings. dump scans the keys and then fetches and normalises each key's content
 * according to its TYPE. RedisLayoutTest's helpers dereference conn, so they rely on SetUp having
 * filled it without a failed assertion.
 */
#include "support/redis_layout.hpp"

#include <algorithm>

namespace rift_test {

namespace rp = rift_foundation::models::redispublisher;

// Concatenates the parts in argument order and keeps duplicates, so the blocks of one write can be
// listed in the order they are sent.
Lines cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Even an empty body yields the MULTI and EXEC lines.
Lines Blocks::tx(const Lines& body) const {
  Lines out{"MULTI"};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back("EXEC");
  return out;
}

Lines Blocks::own(const std::string& k) const { return tx({"SET " + k + " " + stamp, "EXPIRE " + k + " " + expiry}); }

// With k "r", suffix ":MAPSIZE" and n 2, the transaction holds SET r stamp, EXPIRE r expiry, SET
// r:MAPSIZE 2 and EXPIRE r:MAPSIZE expiry.
Lines Blocks::sized(const std::string& k, const std::string& suffix, std::size_t n) const {
  return tx({"SET " + k + " " + stamp, "EXPIRE " + k + " " + expiry, "SET " + k + suffix + " " + std::to_string(n),
             "EXPIRE " + k + suffix + " " + expiry});
}

Lines Blocks::leaf(const std::string& k, const std::string& v) const {
  return tx({"DEL " + k, "SET " + k + " " + v, "EXPIRE " + k + " " + expiry});
}

Lines Blocks::enum_leaf(const std::string& k, const std::string& v) const {
  return tx({"SET " + k + " " + v, "EXPIRE " + k + " " + expiry});
}

Lines Blocks::collection(const std::string& k, const std::string& command_and_args) const {
  return tx({"DEL " + k, command_and_args, "EXPIRE " + k + " " + expiry});
}

namespace {

// Sorting makes the rendering of sets and hashes independent of the server's reply order; lists
// pass false so their order is kept.
std::string joined(std::vector<std::string> items, bool sort) {
  if (sort) std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

std::vector<std::string> strings_of(const rp::Reply& r) {
  std::vector<std::string> out;
  for (const auto& e : r.elements) out.push_back(e.str);
  return out;
}

}  // namespace

std::map<std::string, Stored> dump(rp::RedisConnection& conn) {
  std::map<std::string, Stored> out;
  auto keys = conn.scan_keys("*");
  if (!keys.ok()) return out;
  for (const auto& k : *keys) {
    auto type = conn.command({"TYPE", k});
    if (!type.ok()) continue;
    Stored s;
    if (type->str == "string") {
      s.value = conn.command({"GET", k})->str;
    } else if (type->str == "set") {
      s.value = "{" + joined(strings_of(*conn.command({"SMEMBERS", k})), true) + "}";
    } else if (type->str == "hash") {
      auto flat = strings_of(*conn.command({"HGETALL", k}));
      std::vector<std::string> pairs;
      // HGETALL alternates field and value, so stepping by two from index 0 turns {a,1,b,2} into
      // "a=1 b=2". An odd trailing element is ignored.
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) pairs.push_back(flat[i] + "=" + flat[i + 1]);
      s.value = "{" + joined(pairs, true) + "}";
    } else if (type->str == "list") {
      s.value = "[" + joined(strings_of(*conn.command({"LRANGE", k, "0", "-1"})), false) + "]";
    } else {
      s.value = "<" + type->str + ">";
    }
    s.ttl = conn.command({"TTL", k})->integer;
    out.emplace(k, std::move(s));
  }
  return out;
}

std::map<std::string, std::string> dump_values(rp::RedisConnection& conn) {
  std::map<std::string, std::string> out;
  for (auto& [k, s] : dump(conn)) out.emplace(k, std::move(s.value));
  return out;
}

void RedisLayoutTest::SetUp() {
  ASSERT_TRUE(server.running());
  auto c = server.connect();
  ASSERT_TRUE(c.ok()) << c.error().display();
  conn.emplace(std::move(c).value());
  ASSERT_TRUE(monitor.ok());
}

bool RedisLayoutTest::exists(const std::string& key) {
  auto r = conn->command({"EXISTS", key});
  return r.ok() && r->integer == 1;
}

void RedisLayoutTest::set(const std::string& key, const std::string& value) {
  ASSERT_TRUE(conn->command({"SET", key, value}).ok());
}

void RedisLayoutTest::del(const std::string& key) { ASSERT_TRUE(conn->command({"DEL", key}).ok()); }

// A failed command and a missing key (nil reply) both give nullopt, so a key that holds an empty
// string is still told apart from an absent one.
std::optional<std::string> RedisLayoutTest::get(const std::string& key) {
  auto r = conn->command({"GET", key});
  if (!r.ok() || r->is_nil()) return std::nullopt;
  return r->str;
}

void RedisLayoutTest::flush() { ASSERT_TRUE(conn->command({"FLUSHALL"}).ok()); }

}  // namespace rift_test
