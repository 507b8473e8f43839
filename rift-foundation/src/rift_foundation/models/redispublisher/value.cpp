/*
 * Carries out the Redis commands that every value kind shares. Leaves, own stamp keys and
 * collections are written as MULTI/EXEC transactions, so each key and its EXPIRE are applied
 * together. Reads issue single commands and check the reply type before anything is converted. A
 * reply of the wrong type becomes a type error that names the command and the key, and text leaves
 * are checked here as UTF-8.
 */
#include "rift_foundation/models/redispublisher/value.hpp"

namespace rift_foundation::models::redispublisher::detail {

namespace {

// Type error naming the command, with the key as its detail: "unexpected reply to GET for "
// followed by the key.
RedisError unexpected_reply(std::string_view command, std::string_view key) {
  return RedisError::type(fmt::format("unexpected reply to {} for ", command), std::string(key));
}

}  // namespace

// With no expiry given, DEFAULT_REDIS_EXPIRY is used, so every written key gets a finite time to
// live; nullopt gives "31536000" and 60 gives "60".
std::string expiry_text(Expiry expiry) { return std::to_string(expiry.value_or(DEFAULT_REDIS_EXPIRY)); }

RedisError conversion_error(std::string_view what, std::string_view key) {
  return RedisError::type(fmt::format("stored value is not a {} in ", what), std::string(key));
}

// With delete_first the DEL runs inside the same MULTI/EXEC as the SET, so no other client sees
// the key missing between the two.
RedisResult<void> set_leaf(RedisConnection& c, std::string_view key, std::string_view text, Expiry expiry,
                           bool delete_first) {
  std::string ttl = expiry_text(expiry);
  Transaction tx;
  if (delete_first) tx.add({"DEL", key});
  tx.add({"SET", key, text});
  tx.add({"EXPIRE", key, ttl});
  return c.exec_transaction(tx);
}

RedisResult<std::optional<std::string>> get_leaf(RedisConnection& c, std::string_view key) {
  auto r = c.command({"GET", key});
  if (!r.ok()) return err(std::move(r).error());
  // A nil reply means the key is absent, which is success with nothing rather than an error.
  if (r->is_nil()) return std::optional<std::string>{};
  if (r->type != Reply::Type::String) return err(unexpected_reply("GET", key));
  return std::optional<std::string>(std::move(r->str));
}

// Goes through queue rather than command, so no reply is inspected here.
RedisResult<void> del_key(RedisConnection& c, std::string_view key) { return c.queue({"DEL", key}); }

RedisResult<bool> key_exists(RedisConnection& c, std::string_view key) {
  auto r = c.command({"EXISTS", key});
  if (!r.ok()) return err(std::move(r).error());
  if (r->type != Reply::Type::Integer) return err(unexpected_reply("EXISTS", key));
  // EXISTS answers with a count of existing keys; any nonzero count means present.
  return r->integer != 0;
}

RedisResult<void> write_own_key(RedisConnection& c, std::string_view key, uint64_t stamp, Expiry expiry) {
  // The stamp is the only content of a composite value's own key; its parts live under sub-keys.
  std::string s = std::to_string(stamp);
  std::string ttl = expiry_text(expiry);
  Transaction tx;
  tx.add({"SET", key, s}).add({"EXPIRE", key, ttl});
  return c.exec_transaction(tx);
}

// key is taken by reference but left unchanged; the size key is a separate copy, so "K" with
// ":ARRAYSIZE" gives "K:ARRAYSIZE".
RedisResult<void> write_own_key_and_size(RedisConnection& c, std::string& key, std::string_view size_suffix,
                                         uint64_t stamp, std::size_t n, Expiry expiry) {
  std::string s = std::to_string(stamp);
  std::string count = std::to_string(n);
  std::string ttl = expiry_text(expiry);
  std::string size_key = key + std::string(size_suffix);
  Transaction tx;
  tx.add({"SET", key, s}).add({"EXPIRE", key, ttl}).add({"SET", size_key, count}).add({"EXPIRE", size_key, ttl});
  return c.exec_transaction(tx);
}

RedisResult<std::optional<int32_t>> read_count(RedisConnection& c, std::string& key, std::string_view size_suffix) {
  // Cuts key back to its original length when the function returns, after read_scalar has already
  // used the suffixed key.
  SubKey sub(key);
  key += size_suffix;
  return read_scalar<int32_t>(c, key);
}

RedisResult<void> write_collection(RedisConnection& c, std::string_view key, std::string_view command,
                                   std::span<const std::string> args, Expiry expiry) {
  Transaction tx;
  // The DEL keeps members of an earlier write from mixing with the new ones, because SADD, HMSET
  // and RPUSH add to whatever is already there.
  tx.add({"DEL", key});
  // With no members only the DEL runs and no EXPIRE is sent, so an empty collection is stored as
  // an absent key.
  if (!args.empty()) {
    std::vector<std::string_view> argv;
    // Two extra slots hold the command name and the key ahead of the members.
    argv.reserve(args.size() + 2);
    argv.push_back(command);
    argv.push_back(key);
    for (const std::string& a : args) argv.push_back(a);
    tx.add(argv);
    std::string ttl = expiry_text(expiry);
    tx.add({"EXPIRE", key, ttl});
  }
  return c.exec_transaction(tx);
}

RedisResult<std::vector<std::string>> set_members(RedisConnection& c, std::string_view key) {
  auto r = c.command({"SMEMBERS", key});
  if (!r.ok()) return err(std::move(r).error());
  if (r->type != Reply::Type::Array) return err(unexpected_reply("SMEMBERS", key));
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (Reply& e : r->elements) {
    if (e.type != Reply::Type::String) return err(unexpected_reply("SMEMBERS", key));
    out.push_back(std::move(e.str));
  }
  return out;
}

RedisResult<std::vector<std::string>> hash_pairs(RedisConnection& c, std::string_view key) {
  auto r = c.command({"HGETALL", key});
  if (!r.ok()) return err(std::move(r).error());
  // HGETALL returns field and value alternately, so an odd count cannot be a hash reply.
  if (r->type != Reply::Type::Array || r->elements.size() % 2 != 0) return err(unexpected_reply("HGETALL", key));
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (Reply& e : r->elements) {
    if (e.type != Reply::Type::String) return err(unexpected_reply("HGETALL", key));
    out.push_back(std::move(e.str));
  }
  return out;
}

RedisResult<thrift::Binary> list_bytes(RedisConnection& c, std::string_view key) {
  auto len = c.command({"LLEN", key});
  if (!len.ok()) return err(std::move(len).error());
  if (len->type != Reply::Type::Integer) return err(unexpected_reply("LLEN", key));
  // LRANGE's stop index is inclusive, so stopping at the length covers the whole list; an absent
  // key has length 0 and gives an empty range.
  std::string stop = std::to_string(len->integer);
  auto r = c.command({"LRANGE", key, "0", stop});
  if (!r.ok()) return err(std::move(r).error());
  if (r->type != Reply::Type::Array) return err(unexpected_reply("LRANGE", key));
  // An empty or absent list reads as empty bytes, never as nothing.
  if (r->elements.empty()) return thrift::Binary{};
  // Only the first element is used, because a byte string is written as a one-element list.
  const Reply& first = r->elements.front();
  if (first.type != Reply::Type::String) return err(unexpected_reply("LRANGE", key));
  return thrift::Binary(first.str.begin(), first.str.end());
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    uint32_t cp;
    // ASCII bytes stand alone.
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The n continuation bytes sit at i+1 through i+n, so i+n must be a valid index; a two-byte
    // lead as the last byte therefore fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      // Each continuation byte must have the form 10xxxxxx and adds six bits.
      if ((cb & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cb & 0x3F);
    }
    // The smallest code point each length may encode, so overlong forms fail (C0 80 decodes to 0,
    // below 0x80); surrogates and values past 0x10FFFF fail too.
    static constexpr uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_of[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace rift_foundation::models::redispublisher::detail
