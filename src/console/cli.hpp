// The console: reads command lines from the operator, answers help and
// unparsable lines itself on standard output, and sends every other command
// to the topology thread. It never logs.
#pragma once

#include <string>
#include <string_view>

#include "console/command.hpp"
#include "console/grammar.hpp"
#include "rift_foundation/runtime/channel.hpp"

namespace rift::console {

inline constexpr std::string_view CLI_HELP =
    "| help                                              print help\n"
    "| quit                                              quit\n"
    "| show node (<name>|*)\n"
    "| \t    (lsdb|routes|nexthops|\n"
    "|\t     interface ([<name prefix>,]+|*))           show node's element\n"
    "| stats node (<name prefix>|*)\n"
    "|       (rib|ztp|spf|lsdb|flood-reduction|*),)+     show stats on node\n"
    "| stats node (<name prefix>|*)\n"
    "|       (interface ((<name prefix>,)+|*))\n"
    "|       (lie|flood|*),)+  \t\t\t\t\t\tshow stats on interfaces\n"
    "| bfd   [up|down]\n"
    "|       node <source nodename prefix>\n"
    "|\t\tinterface <source interface prefix>         brings interfaces on nodes down\n"
    "| sleep <milliseconds in hex> \t\t\t\t\t\tsleep # milliseconds\n"
    "\n"
    "|\n"
    "|any <name prefix> is a double-quote delimited name, e.g. show node \"core_\" interface *\n";

// The text in double quotes, with backslash escapes for line feed, carriage
// return, tab, backslash and both quotes, \u{..} for other characters that
// a terminal would not show, and \x.. for bytes that are not UTF-8.
std::string quote_line(std::string_view text);

// "line: " and the line (with its line feed) quoted, then the error.
std::string error_message(std::string_view line, const ParseError& error);
// "incomplete: " and the needed size, or Unknown.
std::string incomplete_message(const Incomplete& incomplete);

// The read loop over standard input. Returns after sending Quit, when a send
// fails, when reading fails (Ctrl-C at the prompt), when an input that is
// not a terminal ends, or as soon as the descriptor `stop` (-1 for none)
// becomes readable, even while waiting for a key; `tx` is released then.
void run_cli(rift_foundation::runtime::Sender<CLICommand> tx, int stop = -1);

}  // namespace rift::console
