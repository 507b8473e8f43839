// Byte fixtures written as hexadecimal text ("08 00 02 ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rift_test {

// Reads two hex digits for each byte and skips every other character, so spaces and line breaks
// may appear anywhere. A lone trailing digit is dropped: "0a F" yields {0x0A}.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Writes uppercase digit pairs separated by single spaces, so hex(to_hex(b)) gives back b; {8,
// 255} becomes "08 FF".
inline std::string to_hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace rift_test
