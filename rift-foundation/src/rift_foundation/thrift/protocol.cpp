/*
 * Out-of-line parts of the Thrift binary codec: type and error names, UTF-8 validation for strings
 * read and written, and the input protocol's length-prefixed, container-header and skipping reads.
 * Each reader returns false and records only the first failure through fail, and skipping nested
 * values spends a depth budget.
 */
#include "rift_foundation/thrift/protocol.hpp"

#include <fmt/format.h>


namespace rift_foundation::thrift {

std::string_view ttype_name(TType t) {
  switch (t) {
    case TType::Stop: return "Stop";
    case TType::Void: return "Void";
    case TType::Bool: return "Bool";
    case TType::I08: return "I08";
    case TType::Double: return "Double";
    case TType::I16: return "I16";
    case TType::I32: return "I32";
    case TType::I64: return "I64";
    case TType::String: return "String";
    case TType::Struct: return "Struct";
    case TType::Map: return "Map";
    case TType::Set: return "Set";
    case TType::List: return "List";
    case TType::Utf8: return "Utf8";
    case TType::Utf16: return "Utf16";
  }
  // Codes outside the enumerators fall through to here.
  return "Unknown";
}

std::string_view CodecError::display() const {
  if (family_ == Family::Transport) {
    switch (transport_kind()) {
      case TransportErrorKind::EndOfFile: return "end of file";
      case TransportErrorKind::TimedOut: return "timed out";
      case TransportErrorKind::NotOpen: return "not open";
      case TransportErrorKind::AlreadyOpen: return "already open";
      case TransportErrorKind::NegativeSize: return "negative size message";
      case TransportErrorKind::SizeLimit: return "message too long";
      case TransportErrorKind::Unknown: return "transport error";
    }
  } else {
    switch (protocol_kind()) {
      case ProtocolErrorKind::Unknown: return "protocol error";
      case ProtocolErrorKind::InvalidData: return "bad data";
      case ProtocolErrorKind::NegativeSize: return "negative message size";
      case ProtocolErrorKind::SizeLimit: return "message too long";
      case ProtocolErrorKind::BadVersion: return "invalid thrift version";
      case ProtocolErrorKind::NotImplemented: return "not implemented";
      case ProtocolErrorKind::DepthLimit: return "maximum skip depth reached";
    }
  }
  // Reached only when kind_ holds a value outside its family's enumerators.
  return "transport error";
}

std::string CodecError::describe() const {
  // With no message only the phrase is returned ("end of file"); otherwise both, as in "bad data:
  // cannot convert 5 to TType".
  if (message_.empty()) return std::string(display());
  return fmt::format("{}: {}", display(), message_);
}

std::string utf8_error(std::span<const uint8_t> b) {
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    // Names and keys are mostly ASCII: step over eight such bytes at once.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte sets how many continuation bytes follow and the range of the first: C0, C1 and
    // F5 up are never leads, E0 and F0 narrow it to refuse overlong forms, ED refuses surrogates
    // and F4 refuses code points past U+10FFFF.
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // k is the offending position, so E2 28 at index 0 reports a sequence of 1 bytes, and a lone
    // C3 as the last byte (i=0, n=1, k=1) reports incomplete.
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      uint8_t d = b[i + k];
      bool ok = (k == 1) ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return {};
}

void OutputProtocol::check_utf8(std::span<const uint8_t> b) {
  if (error_) return;
  // Only the first failure is kept; write_string still writes the bytes.
  if (auto e = utf8_error(b); !e.empty())
    error_ = CodecError::protocol(ProtocolErrorKind::InvalidData,
                                  fmt::format("cannot write a string that is not valid UTF-8: {}", e));
}

bool InputProtocol::fail_ttype(uint8_t code) {
  return fail(CodecError::protocol(ProtocolErrorKind::InvalidData, fmt::format("cannot convert {} to TType", code)));
}

// The span points into the input without copying, so it lives only as long as those bytes; a
// negative length or one past the end, such as 10 with 4 bytes left, fails as end of file.
bool InputProtocol::read_bytes_span(std::span<const uint8_t>& out) {
  int32_t len = 0;
  if (!read_i32(len)) return false;
  if (len < 0 || static_cast<std::size_t>(len) > remaining()) return fail_eof();
  out = std::span<const uint8_t>(p_, static_cast<std::size_t>(len));
  p_ += len;
  return true;
}

bool InputProtocol::read_string(std::string& v) {
  std::span<const uint8_t> s;
  if (!read_bytes_span(s)) return false;
  // ASCII is valid UTF-8, so all-ASCII bytes skip the full walk.
  if (auto e = all_ascii(s) ? std::string() : utf8_error(s); !e.empty()) return fail(CodecError::protocol(ProtocolErrorKind::InvalidData, std::move(e)));
  v.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return true;
}

bool InputProtocol::read_binary(std::vector<uint8_t>& v) {
  std::span<const uint8_t> s;
  if (!read_bytes_span(s)) return false;
  v.assign(s.begin(), s.end());
  return true;
}

bool InputProtocol::read_list_begin(TType& elem, int32_t& count) {
  uint8_t code = 0;
  // A count larger than the remaining bytes is not checked here; the element reads then fail at
  // end of file.
  if (!read_u8(code) || !to_ttype(code, elem) || !read_i32(count)) return false;
  if (count < 0) count = 0;
  return true;
}

bool InputProtocol::read_map_begin(TType& key, TType& value, int32_t& count) {
  uint8_t k = 0, v = 0;
  // Both type bytes are consumed before either is converted.
  if (!read_u8(k) || !read_u8(v) || !to_ttype(k, key) || !to_ttype(v, value) || !read_i32(count)) return false;
  if (count < 0) count = 0;
  return true;
}

// Each nesting level spends one unit of depth: skip starts at 64, so a value 64 levels inside the
// skipped one fails with DepthLimit.
bool InputProtocol::skip_till_depth(TType type, int depth) {
  if (depth == 0)
    return fail(CodecError::protocol(ProtocolErrorKind::DepthLimit, fmt::format("cannot parse past {}", ttype_name(type))));
  switch (type) {
    // Bool and I08 take one byte; I64 and Double share the eight-byte read.
    case TType::Bool:
    case TType::I08: {
      uint8_t b = 0;
      return read_u8(b);
    }
    case TType::I16: {
      int16_t v = 0;
      return read_i16(v);
    }
    case TType::I32: {
      int32_t v = 0;
      return read_i32(v);
    }
    case TType::I64:
    case TType::Double: {
      int64_t v = 0;
      return read_i64(v);
    }
    case TType::String: {
      std::span<const uint8_t> s;
      if (!read_bytes_span(s)) return false;
      // A skipped string is still validated, so an unknown field holding bad UTF-8 fails the whole
      // read.
      if (auto e = all_ascii(s) ? std::string() : utf8_error(s); !e.empty()) return fail(CodecError::protocol(ProtocolErrorKind::InvalidData, std::move(e)));
      return true;
    }
    case TType::Struct:
      // Fields are skipped until the Stop byte, whose header carries no id.
      for (;;) {
        TType t = TType::Stop;
        int16_t id = 0;
        if (!read_field_begin(t, id)) return false;
        if (t == TType::Stop) return true;
        if (!skip_till_depth(t, depth - 1)) return false;
      }
    case TType::List:
    // Sets share the list header layout.
    case TType::Set: {
      TType e = TType::Stop;
      int32_t n = 0;
      if (!read_list_begin(e, n)) return false;
      for (int32_t i = 0; i < n; ++i)
        if (!skip_till_depth(e, depth - 1)) return false;
      return true;
    }
    case TType::Map: {
      TType k = TType::Stop, v = TType::Stop;
      int32_t n = 0;
      if (!read_map_begin(k, v, n)) return false;
      for (int32_t i = 0; i < n; ++i)
        if (!skip_till_depth(k, depth - 1) || !skip_till_depth(v, depth - 1)) return false;
      return true;
    }
    // Stop, Void, Utf8 and Utf16 cannot be skipped and fail as Unknown.
    default:
      return fail(CodecError::protocol(ProtocolErrorKind::Unknown, fmt::format("cannot skip field type {}", ttype_name(type))));
  }
}

}  // namespace rift_foundation::thrift
