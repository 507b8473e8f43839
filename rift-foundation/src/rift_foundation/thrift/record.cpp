/*
 * Prints a string in its quoted, escaped form on one line for the protocol-model printable forms.
 */
#include "rift_foundation/thrift/record.hpp"

namespace rift_foundation::thrift {

// Strings print quoted, with quotes, backslashes and control characters escaped.
void debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace rift_foundation::thrift
