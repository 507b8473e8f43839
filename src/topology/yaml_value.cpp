/*
 * Turns yaml-cpp nodes into typed values by checking each scalar's tag and text. A scalar tagged
 * "!" or with the str tag was quoted and is only ever a string; one tagged "?" is plain and is
 * typed by its text. as_integer accepts decimal with an optional sign, or unsigned 0x hex and 0o
 * octal, and as_string takes a plain scalar only when it reads as no integer, boolean, null or
 * real. printable relies on as_string to decide quoting, and the IPv4 and socket-address checks
 * reuse the same bounded digit parser.
 */
#include "topology/yaml_value.hpp"

#include <array>
#include <cstdlib>

namespace rift::topology::yaml {

namespace {

constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";
constexpr std::string_view INT_TAG = "tag:yaml.org,2002:int";
// Beyond any field of the file; bounds the accumulation below.
constexpr Integer MAGNITUDE_LIMIT = Integer{1} << 100;

bool quoted(const YAML::Node& value) { return value.Tag() == "!" || value.Tag() == STR_TAG; }

// Empty text is rejected, and so is any character that is not a digit of `base`: "19" in base 8
// fails at '9', and letters pass only in base 16 because their values of 10 to 15 are at least any
// smaller base. Signs, underscores and spaces are rejected.
std::optional<Integer> digits_value(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  Integer v = 0;
  for (char c : text) {
    int d = 0;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > MAGNITUDE_LIMIT) return std::nullopt;
  }
  return v;
}

std::optional<Integer> resolve_integer(std::string_view text) {
  // Hex and octal take no sign and only lowercase prefixes: "0x1F" gives 31, while "-0x10" and
  // "0X10" fall through to the decimal path and fail there.
  if (text.starts_with("0x")) return digits_value(text.substr(2), 16);
  if (text.starts_with("0o")) return digits_value(text.substr(2), 8);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto v = digits_value(text, 10);
  if (!v) return std::nullopt;
  // The sign is applied after the digits are read: "-42" gives -42, and a lone "+" leaves empty
  // digits and fails.
  return negative ? -*v : *v;
}

// True for booleans, nulls, infinities, NaNs, the empty scalar (a null) and any text that strtod
// consumes whole, such as "1.5" or "1e3". strtod also accepts forms like "inf" or "nan" in any
// case.
bool resolves_as_other(std::string_view text) {
  static constexpr std::array<std::string_view, 10> words = {"true", "True", "TRUE", "false", "False",
                                                            "FALSE", "null", "Null", "NULL", "~"};
  for (auto w : words) {
    if (text == w) return true;
  }
  static constexpr std::array<std::string_view, 12> specials = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
                                                               "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (auto s : specials) {
    if (text == s) return true;
  }
  if (text.empty()) return true;
  const std::string s(text);
  char* end = nullptr;
  (void)std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

}  // namespace

// A linear scan that skips non-scalar keys and returns the first key whose text equals `key`, so a
// key written as 1 matches "1".
YAML::Node get(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

std::optional<Integer> as_integer(const YAML::Node& value) {
  // A quoted '5' is refused here, and so is any scalar with an explicit tag other than the int
  // tag.
  if (!value.IsDefined() || !value.IsScalar() || quoted(value)) return std::nullopt;
  if (value.Tag() != "?" && value.Tag() != INT_TAG) return std::nullopt;
  return resolve_integer(value.Scalar());
}

std::optional<std::string> as_string(const YAML::Node& value) {
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  if (quoted(value)) return value.Scalar();
  if (value.Tag() != "?") return std::nullopt;
  // A plain 123 or true is not a string, while a plain abc is.
  if (resolve_integer(value.Scalar()) || resolves_as_other(value.Scalar())) return std::nullopt;
  return value.Scalar();
}

std::string printable(const YAML::Node& value) {
  if (!value.IsDefined()) return "None";
  if (value.IsNull()) return "null";
  if (value.IsScalar()) {
    if (as_string(value)) return "\"" + value.Scalar() + "\"";
    return value.Scalar();
  }
  YAML::Emitter out;
  out.SetSeqFormat(YAML::Flow);
  out.SetMapFormat(YAML::Flow);
  out << value;
  return out.c_str();
}

std::string to_string(Integer value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also handles the most negative __int128, whose signed negation
  // would overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  while (magnitude > 0) {
    // Digits are prepended from least significant upward: 120 builds "0", then "20", then "120".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && text.front() == '0')) return std::nullopt;
    const auto v = digits_value(text.substr(0, n), 10);
    if (!v || *v > 255) return std::nullopt;
    address = (address << 8) | static_cast<uint32_t>(*v);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::optional<std::string> check_socket_address(std::string_view text) {
  // The address is split at the last colon, and the part before it must be an IPv4 address. The
  // port accepts only digits up to 65535, so an empty port fails and leading zeros pass.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_ipv4(text.substr(0, colon))) {
    return std::string(INVALID_SOCKET_ADDRESS);
  }
  const auto port = digits_value(text.substr(colon + 1), 10);
  if (!port || *port > 65535) return std::string(INVALID_SOCKET_ADDRESS);
  return std::nullopt;
}

}  // namespace rift::topology::yaml
