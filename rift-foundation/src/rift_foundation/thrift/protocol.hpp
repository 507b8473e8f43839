// Thrift binary protocol at struct level: wire type codes, codec errors, and
// the input and output protocols that the protocol model's readers and
// writers use. Reading works straight on a byte span; writing appends to a
// PacketBuffer. Neither keeps state between records.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rift_foundation/result.hpp"
#include "rift_foundation/thrift/packet_buffer.hpp"

namespace rift_foundation::thrift {

enum class TType : uint8_t {
  Stop = 0,
  Void = 1,
  Bool = 2,
  I08 = 3,
  Double = 4,
  I16 = 6,
  I32 = 8,
  I64 = 10,
  String = 11,
  Struct = 12,
  Map = 13,
  Set = 14,
  List = 15,
  Utf8 = 16,
  Utf16 = 17,
};

std::string_view ttype_name(TType t);

enum class TransportErrorKind : uint8_t { Unknown, NotOpen, AlreadyOpen, TimedOut, EndOfFile, NegativeSize, SizeLimit };
enum class ProtocolErrorKind : uint8_t {
  Unknown,
  InvalidData,
  NegativeSize,
  SizeLimit,
  BadVersion,
  NotImplemented,
  DepthLimit
};

// A failed read or write: a transport failure (the byte source or sink) or a
// protocol failure, each with a kind and a message.
class CodecError {
 public:
  enum class Family : uint8_t { Transport, Protocol };

  static CodecError transport(TransportErrorKind k, std::string message) {
    return CodecError(Family::Transport, static_cast<uint8_t>(k), std::move(message));
  }
  static CodecError protocol(ProtocolErrorKind k, std::string message) {
    return CodecError(Family::Protocol, static_cast<uint8_t>(k), std::move(message));
  }

  Family family() const { return family_; }
  bool is_transport() const { return family_ == Family::Transport; }
  TransportErrorKind transport_kind() const { return static_cast<TransportErrorKind>(kind_); }
  ProtocolErrorKind protocol_kind() const { return static_cast<ProtocolErrorKind>(kind_); }
  const std::string& message() const { return message_; }

  // The phrase of the kind alone ("bad data", "end of file", ...).
  std::string_view display() const;
  // Kind and message together, for log lines: "bad data: cannot convert ...".
  std::string describe() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Family f, uint8_t k, std::string m) : family_(f), kind_(k), message_(std::move(m)) {}
  Family family_;
  uint8_t kind_;
  std::string message_;
};

template <class T>
using CodecResult = Result<T, CodecError>;

// Returns an empty string when the bytes are valid UTF-8, else the check's
// description ("invalid utf-8 sequence of 1 bytes from index 3").
std::string utf8_error(std::span<const uint8_t> bytes);
// True when every byte is ASCII (and so the bytes are valid UTF-8). Names
// and keys are short: eight bytes at a time, the tail by overlapping loads.
[[gnu::always_inline]] inline bool all_ascii(std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  std::size_t n = b.size();
  auto load = [](const uint8_t* q, auto word) {
    std::memcpy(&word, q, sizeof word);
    return static_cast<uint64_t>(word);
  };
  uint64_t acc = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) acc |= load(p + i, uint64_t{});
    acc |= load(p + n - 8, uint64_t{});
  } else if (n >= 4) {
    acc = load(p, uint32_t{}) | load(p + n - 4, uint32_t{});
  } else if (n > 0) {
    acc = p[0] | p[n / 2] | p[n - 1];
  }
  return (acc & 0x8080808080808080ull) == 0;
}

// Unknown fields are skipped at most this deep.
inline constexpr int MAXIMUM_SKIP_DEPTH = 64;

// Reads one top-level struct's worth of values from a byte span. Every read
// returns false on failure and leaves the failure in error(); the first
// failure stays.
class InputProtocol {
 public:
  explicit InputProtocol(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  [[gnu::always_inline]] bool read_bool(bool& v) {
    uint8_t b = 0;
    if (!read_u8(b)) return false;
    v = b != 0;
    return true;
  }
  [[gnu::always_inline]] bool read_i8(int8_t& v) {
    uint8_t b = 0;
    if (!read_u8(b)) return false;
    v = static_cast<int8_t>(b);
    return true;
  }
  [[gnu::always_inline]] bool read_i16(int16_t& v) { return read_be(v); }
  [[gnu::always_inline]] bool read_i32(int32_t& v) { return read_be(v); }
  [[gnu::always_inline]] bool read_i64(int64_t& v) { return read_be(v); }
  bool read_string(std::string& v);
  bool read_binary(std::vector<uint8_t>& v);

  // Field header: `type` is Stop at the end of a struct (then `id` is unset).
  [[gnu::always_inline]] bool read_field_begin(TType& type, int16_t& id) {
    if (remaining() >= 3 && p_[0] != 0) [[likely]] {
      if (!to_ttype(p_[0], type)) return false;
      id = static_cast<int16_t>((uint16_t{p_[1]} << 8) | p_[2]);
      p_ += 3;
      return true;
    }
    uint8_t code = 0;
    if (!read_u8(code)) return false;
    if (code == 0) {
      type = TType::Stop;
      return true;
    }
    if (!to_ttype(code, type)) return false;
    return read_i16(id);
  }
  // The next n bytes without consuming them, or nullptr if fewer remain.
  [[gnu::always_inline]] const uint8_t* peek(std::size_t n) const { return remaining() >= n ? p_ : nullptr; }
  [[gnu::always_inline]] void advance(std::size_t n) { p_ += n; }
  // Consumes a field header only if it is exactly (code, id).
  [[gnu::always_inline]] bool try_field_header(uint8_t code, int16_t id) {
    if (remaining() >= 3 && p_[0] == code && p_[1] == static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8) &&
        p_[2] == static_cast<uint8_t>(id)) {
      p_ += 3;
      return true;
    }
    return false;
  }
  // Consumes a stop byte if one is next.
  [[gnu::always_inline]] bool try_stop() {
    if (p_ != end_ && *p_ == 0) {
      ++p_;
      return true;
    }
    return false;
  }
  // Container headers; a negative count is returned as 0.
  bool read_list_begin(TType& elem, int32_t& count);
  bool read_map_begin(TType& key, TType& value, int32_t& count);

  // Skips one value of the given type (an unknown field).
  bool skip(TType type) { return skip_till_depth(type, MAXIMUM_SKIP_DEPTH); }

  bool fail(CodecError e) {
    if (!error_) error_ = std::move(e);
    return false;
  }
  bool fail_eof() { return fail(CodecError::transport(TransportErrorKind::EndOfFile, "failed to fill whole buffer")); }
  bool failed() const { return error_.has_value(); }
  CodecError take_error() { return std::move(*error_); }
  const CodecError& error() const { return *error_; }

 private:
  [[gnu::always_inline]] bool read_u8(uint8_t& v) {
    if (p_ == end_) return fail_eof();
    v = *p_++;
    return true;
  }
  template <class T>
  [[gnu::always_inline]] bool read_be(T& v) {
    if (remaining() < sizeof(T)) return fail_eof();
    std::make_unsigned_t<T> u = 0;
    std::memcpy(&u, p_, sizeof(T));
    p_ += sizeof(T);
    if constexpr (std::endian::native == std::endian::little) u = byteswap(u);
    v = static_cast<T>(u);
    return true;
  }
  template <class U>
  static U byteswap(U u) {
    if constexpr (sizeof(U) == 2) return __builtin_bswap16(u);
    else if constexpr (sizeof(U) == 4) return __builtin_bswap32(u);
    else return __builtin_bswap64(u);
  }
  bool to_ttype(uint8_t code, TType& t) {
    constexpr uint32_t defined = 0x3FD5F;  // codes 0-4, 6, 8, 10-17
    if (code < 18 && ((defined >> code) & 1u)) [[likely]] {
      t = static_cast<TType>(code);
      return true;
    }
    return fail_ttype(code);
  }
  bool fail_ttype(uint8_t code);
  bool read_bytes_span(std::span<const uint8_t>& out);
  bool skip_till_depth(TType type, int depth);

  const uint8_t* p_;
  const uint8_t* end_;
  std::optional<CodecError> error_;
};

// Writes values into a PacketBuffer through a raw cursor; finish() (or the
// destructor) commits the length and position.
class OutputProtocol {
 public:
  explicit OutputProtocol(PacketBuffer& buffer) : buf_(buffer) {
    auto& v = buf_.bytes_;
    if (buf_.position_ > v.size()) v.resize(buf_.position_, uint8_t{0});
    orig_size_ = v.size();
    std::size_t want = std::max<std::size_t>({v.size(), v.capacity(), buf_.position_ + 256});
    v.resize(want);
    cur_ = v.data() + buf_.position_;
    end_ = v.data() + v.size();
  }
  OutputProtocol(const OutputProtocol&) = delete;
  OutputProtocol& operator=(const OutputProtocol&) = delete;
  ~OutputProtocol() { finish(); }
  void finish() {
    if (!cur_) return;
    auto& v = buf_.bytes_;
    std::size_t written = static_cast<std::size_t>(cur_ - v.data());
    v.resize(std::max(orig_size_, written));
    buf_.position_ = written;
    cur_ = end_ = nullptr;
  }

  [[gnu::always_inline]] void write_bool(bool v) { write_u8(v ? 1 : 0); }
  [[gnu::always_inline]] void write_i8(int8_t v) { write_u8(static_cast<uint8_t>(v)); }
  [[gnu::always_inline]] void write_i16(int16_t v) { write_be(v); }
  [[gnu::always_inline]] void write_i32(int32_t v) { write_be(v); }
  [[gnu::always_inline]] void write_i64(int64_t v) { write_be(v); }
  // A string that is not valid UTF-8 fails the write: every receiver would
  // refuse the packet.
  [[gnu::always_inline]] void write_string(std::string_view s) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    if (!all_ascii(b)) [[unlikely]] check_utf8(b);
    write_i32(static_cast<int32_t>(b.size()));
    write_raw(b.data(), b.size());
  }
  [[gnu::always_inline]] void write_binary(std::span<const uint8_t> b) {
    write_i32(static_cast<int32_t>(b.size()));
    write_raw(b.data(), b.size());
  }
  [[gnu::always_inline]] void write_field_begin(TType t, int16_t id) {
    ensure(3);
    cur_[0] = static_cast<uint8_t>(t);
    cur_[1] = static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8);
    cur_[2] = static_cast<uint8_t>(id);
    cur_ += 3;
  }
  [[gnu::always_inline]] void write_field_stop() { write_u8(0); }
  [[gnu::always_inline]] void write_list_begin(TType elem, std::size_t count) {
    write_u8(static_cast<uint8_t>(elem));
    write_i32(static_cast<int32_t>(count));
  }
  [[gnu::always_inline]] void write_map_begin(TType key, TType value, std::size_t count) {
    ensure(2);
    cur_[0] = static_cast<uint8_t>(key);
    cur_[1] = static_cast<uint8_t>(value);
    cur_ += 2;
    write_i32(static_cast<int32_t>(count));
  }

  // Room for exactly n bytes that the caller fills at once.
  [[gnu::always_inline]] uint8_t* claim(std::size_t n) {
    ensure(n);
    uint8_t* p = cur_;
    cur_ += n;
    return p;
  }
  [[gnu::always_inline]] void write_u8(uint8_t v) {
    ensure(1);
    *cur_++ = v;
  }
  [[gnu::always_inline]] void write_raw(const uint8_t* p, std::size_t n) {
    ensure(n);
    if (n) std::memcpy(cur_, p, n);
    cur_ += n;
  }

  // A write goes on past a failure; the first failure stays for the caller.
  bool failed() const { return error_.has_value(); }
  CodecError take_error() { return std::move(*error_); }

 private:
  void check_utf8(std::span<const uint8_t> b);
  [[gnu::always_inline]] void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
  }
  void grow(std::size_t n) {
    auto& v = buf_.bytes_;
    std::size_t off = static_cast<std::size_t>(cur_ - v.data());
    v.resize(std::max(v.size() * 2, off + n));
    cur_ = v.data() + off;
    end_ = v.data() + v.size();
  }
  template <class T>
  [[gnu::always_inline]] void write_be(T v) {
    ensure(sizeof(T));
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
    else if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
    else u = __builtin_bswap64(u);
    std::memcpy(cur_, &u, sizeof(T));
    cur_ += sizeof(T);
  }
  PacketBuffer& buf_;
  uint8_t* cur_ = nullptr;
  uint8_t* end_ = nullptr;
  std::size_t orig_size_ = 0;
  std::optional<CodecError> error_;
};

}  // namespace rift_foundation::thrift
