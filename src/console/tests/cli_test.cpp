/*
 * Unit tests for the console's self-contained pieces: the help text compared byte for byte, the
 * quoting used in messages, the wording of parse-error and incomplete messages, and the in-memory
 * history's trimming. The help lines are built from small helpers, so runs of spaces and tabs are
 * stated as counts rather than typed out. Each message test walks a table of cases, and the text
 * streamed after a failed expectation names the failing case.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "console/cli.hpp"
#include "console/line_editor.hpp"

namespace rift::console {
namespace {

// A run of n spaces, so the width of each gap in the help text is written as a count and can be
// checked by reading the number.
std::string blanks(std::size_t n) { return std::string(n, ' '); }
std::string tabs(std::size_t n) { return std::string(n, '\t'); }
// Joins the pieces in order with nothing between them; each help line below is text plus counted
// gaps.
std::string line(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out.append(piece);
  return out;
}

TEST(Help, IsTheSeventeenLinesAsDescribed) {
  // Seventeen entries, one per help line; the empty entry becomes a bare line feed once the loop
  // below appends one.
  const std::string lines[] = {
      line({"| help", blanks(46), "print help"}),
      line({"| quit", blanks(46), "quit"}),
      line({"| show node (<name>|*)"}),
      line({"| ", tabs(1), blanks(4), "(lsdb|routes|nexthops|"}),
      line({"|", tabs(1), blanks(5), "interface ([<name prefix>,]+|*))", blanks(11), "show node's element"}),
      line({"| stats node (<name prefix>|*)"}),
      line({"|", blanks(7), "(rib|ztp|spf|lsdb|flood-reduction|*),)+", blanks(5), "show stats on node"}),
      line({"| stats node (<name prefix>|*)"}),
      line({"|", blanks(7), "(interface ((<name prefix>,)+|*))"}),
      line({"|", blanks(7), "(lie|flood|*),)+", blanks(2), tabs(6), "show stats on interfaces"}),
      line({"| bfd", blanks(3), "[up|down]"}),
      line({"|", blanks(7), "node <source nodename prefix>"}),
      line({"|", tabs(2), "interface <source interface prefix>", blanks(9), "brings interfaces on nodes down"}),
      line({"| sleep <milliseconds in hex>", blanks(1), tabs(6), "sleep # milliseconds"}),
      line({""}),
      line({"|"}),
      line({"|any <name prefix> is a double-quote delimited name, e.g. show node \"core_\" interface *"}),
  };

  std::string expected;
  // Every line, the last included, gets a line feed, so CLI_HELP must end with one too.
  for (const auto& l : lines) expected.append(l).append("\n");
  EXPECT_EQ(std::string(CLI_HELP), expected);
  // Pins the total length apart from the table, so a change made both in the help and in the table
  // above still fails here.
  EXPECT_EQ(CLI_HELP.size(), 758u);
}

TEST(Messages, QuoteEscapesWhatATerminalWouldNotShow) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"stop node *\n", R"("stop node *\n")"},
      {"\r\t", R"("\r\t")"},
      {"a\\b", R"("a\\b")"},
      {"say \"hi\" 'there'", R"("say \"hi\" \'there\'")"},
      {std::string("\0", 1), R"("\u{0}")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"n\xc5\x93ud \xe2\x82\xac", "\"n\xc5\x93ud \xe2\x82\xac\""},  // printable non-ASCII stays
      {"\xc2\x85", R"("\u{85}")"},                                  // C1 control
      {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},                     // zero-width space
      {"\xe2\x80\xa8", R"("\u{2028}")"},                            // line separator
      {"\xff", R"("\xff")"},                                        // not UTF-8
      {"\xc3", R"("\xc3")"},                                        // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                                // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quote_line(c.text), c.quoted) << c.quoted;
}

TEST(Messages, ErrorAndIncompleteLines) {
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"\n", "line: \"\\n\" Position(Alt, \"\\n\")\n"},
      {"helpx\n", "line: \"helpx\\n\" Position(CrLf, \"x\\n\")\n"},
      {"bogus 'x'\n", "line: \"bogus \\'x\\'\\n\" Position(Alt, \"bogus \\'x\\'\\n\")\n"},
      {"stop node \"a\" \r\n", "line: \"stop node \\\"a\\\" \\r\\n\" Position(CrLf, \" \\r\\n\")\n"},
  };
  for (const auto& c : cases) {
    // Every line in the table is meant to fail; the assertion ends the test before std::get could
    // throw on a non-error outcome.
    const auto outcome = parse_cli_command(c.line);
    ASSERT_TRUE(std::holds_alternative<ParseError>(outcome)) << c.line;
    // The message quotes the whole line, then gives the error kind and the quoted rest of the text
    // from the error position; for "helpx\n" that rest is "x\n".
    EXPECT_EQ(error_message(c.line, std::get<ParseError>(outcome)), c.message);
  }
  // A known size prints as Size(n), an unknown one as Unknown.
  EXPECT_EQ(incomplete_message(Incomplete{4}), "incomplete: Size(4)\n");
  EXPECT_EQ(incomplete_message(Incomplete{std::nullopt}), "incomplete: Unknown\n");
}

TEST(History, KeepsTheLastHundredNonEmptyLinesWithoutConsecutiveRepeats) {
  // Trace: "a" is kept, "" is dropped as empty, "b" is kept, the second "b" is dropped because it
  // equals the line before it, and the last "a" is kept because it only repeats a line further
  // back.
  History history;
  history.add("a");
  history.add("");
  history.add("b");
  history.add("b");
  history.add("a");
  EXPECT_EQ(history.lines(), (std::vector<std::string>{"a", "b", "a"}));

  History full;
  // 101 distinct lines are one more than SIZE, so the oldest, "1", is evicted and lines() runs
  // from "2" to "101".
  for (int i = 1; i <= 101; ++i) full.add(std::to_string(i));
  const auto lines = full.lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "2");
  EXPECT_EQ(lines.back(), "101");
}

}  // namespace
}  // namespace rift::console
