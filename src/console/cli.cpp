/*
 * Runs the operator console loop: each line from the line editor gets a line feed appended, goes
 * through parse_cli_command, and is then either answered on standard output (parse errors,
 * incomplete lines, help) or sent over the channel. quote_line prepares raw input for those
 * answers. It walks the text one UTF-8 sequence at a time with decode, and escapes what printable
 * rejects and any byte that starts no well-formed sequence.
 */
#include "console/cli.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "console/line_editor.hpp"

namespace rift::console {

namespace {

// Controls, invisible format characters and the line and paragraph separators.
constexpr std::array<std::pair<char32_t, char32_t>, 11> UNPRINTABLE = {{
    {0x0000, 0x001f},
    {0x007f, 0x009f},
    {0x00ad, 0x00ad},
    {0x061c, 0x061c},
    {0x180e, 0x180e},
    {0x200b, 0x200f},
    {0x2028, 0x202e},
    {0x2060, 0x206f},
    {0xfeff, 0xfeff},
    {0xfff9, 0xfffb},
    {0xe0000, 0xe007f},
}};

// Scans the ranges in turn; a code point inside any of them, bounds included, is unprintable.
bool printable(char32_t c) {
  for (const auto& [low, high] : UNPRINTABLE) {
    if (c >= low && c <= high) return false;
  }
  return true;
}

// Continuation bytes have the bit pattern 10xxxxxx, so only the top two bits are tested.
bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `s` and its
// code point, or a length of 0.
std::pair<std::size_t, char32_t> decode(std::string_view s) {
  // byte(0) is read before any size check, so `s` must not be empty; quote_line only calls it
  // while text is left.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Lead bytes 0xc0 and 0xc1 fall in no branch, because they could only start an overlong two-byte
  // form.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2, cp = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3, cp = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text counts as malformed, so quote_line escapes its lead
  // byte alone.
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    if (!continuation(byte(i))) return {0, 0};
    // Each continuation byte adds six bits; for example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  // Rejects overlong forms (E0 80 80 yields 0, below min 0x800), values above the Unicode maximum,
  // and surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {len, cp};
}

// Flushed at once so each reply reaches the terminal before the next read begins.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string quote_line(std::string_view text) {
  std::string out = "\"";
  auto append = std::back_inserter(out);
  while (!text.empty()) {
    const auto [len, cp] = decode(text);
    // Malformed input is escaped one byte at a time and decoding resumes at the next byte; a byte
    // 0xff becomes \xff.
    if (len == 0) {
      fmt::format_to(append, "\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      default:
        // Printable code points are copied as their original bytes, not re-encoded.
        if (printable(cp)) {
          out += text.substr(0, len);
        } else {
          fmt::format_to(append, "\\u{{{:x}}}", static_cast<uint32_t>(cp));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string error_message(std::string_view line, const ParseError& error) {
  // The error's position is quoted as well, since it is a tail of the same raw line.
  return fmt::format("line: {} Position({}, {})\n", quote_line(line), to_string(error.kind), quote_line(error.position));
}

std::string incomplete_message(const Incomplete& incomplete) {
  // An absent size means more blanks or digits could still come.
  if (!incomplete.size) return "incomplete: Unknown\n";
  return fmt::format("incomplete: Size({})\n", *incomplete.size);
}

void run_cli(rift_foundation::runtime::Sender<CLICommand> tx, int stop) {
  LineEditor editor(stdin, stdout, stop);
  for (;;) {
    auto read = editor.read_line();
    if (read.status == LineEditor::Status::Failed) return;
    if (read.status == LineEditor::Status::Stopped) {
      // Whatever comes next on the terminal starts on a line of its own.
      if (editor.interactive()) print("\n");
      return;
    }
    if (read.status == LineEditor::Status::EndOfInput) {
      // At a terminal Ctrl-D only shows the prompt again; any other input
      // that has ended would report its end at once on every further read.
      if (editor.interactive()) continue;
      return;
    }
    // The line is remembered before parsing, so lines that fail to parse also reach the history.
    editor.remember(read.line);
    // The editor strips the line feed, but the grammar demands a line end after every form;
    // without this append, every line would come back Incomplete.
    const std::string line = std::move(read.line) + '\n';
    auto outcome = parse_cli_command(line);
    if (const auto* error = std::get_if<ParseError>(&outcome)) {
      print(error_message(line, *error));
      continue;
    }
    if (const auto* incomplete = std::get_if<Incomplete>(&outcome)) {
      print(incomplete_message(*incomplete));
      continue;
    }
    // Neither error alternative held, so the outcome must be Parsed.
    CLICommand command = std::move(std::get<Parsed>(outcome).command);
    if (command.command.is<CommandType::Help>()) {
      print(fmt::format("\n{}\n", CLI_HELP));
      continue;
    }
    if (command.command.is<CommandType::Quit>()) {
      (void)tx.send(std::move(command));
      return;
    }
    // A failed send ends the loop, just as a failed read does.
    if (!tx.send(std::move(command)).ok()) return;
  }
}

}  // namespace rift::console
