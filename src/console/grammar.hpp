// The grammar of a console line. A line is one command form followed by a
// line end; alternatives are ordered choices that are never revisited once
// one has matched, so a form that matched but is followed by stray text is
// reported at that text rather than retried as another form. Recognition is
// a pure function of the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "console/command.hpp"

namespace rift::console {

// Alt: no command form matches at the start; CrLf: a form matched but no
// line end follows it.
enum class ErrorKind : uint8_t { Alt, CrLf };

std::string_view to_string(ErrorKind k);

// A recognised command and the text after its line end.
struct Parsed {
  CLICommand command;
  std::string_view rest;
};

// position: the text from the point of failure to the end.
struct ParseError {
  ErrorKind kind;
  std::string_view position;
};

// The text ended while a rule still needed characters. size: how long the
// text must at least be, counted from its start; absent when a run of blanks
// or digits reached the end and could go on.
struct Incomplete {
  std::optional<std::size_t> size;
};

using ParseOutcome = std::variant<Parsed, ParseError, Incomplete>;

ParseOutcome parse_cli_command(std::string_view text);

}  // namespace rift::console
