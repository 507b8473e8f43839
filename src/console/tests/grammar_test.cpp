/*
 * Table-driven tests of parse_cli_command. Each row pairs an input text with its expected outcome:
 * a parsed command with the text left after it, an error kind with the suffix of the text where
 * the error was found, or an incomplete result with an optional size. The actual ParseOutcome and
 * the expected variant are rendered into the same text by the two describe overloads, so one
 * string comparison covers all three shapes and a mismatch prints both sides readably. Further
 * tests check that error positions point into the caller's text and fix the printable form of
 * commands.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "console/cli.hpp"
#include "console/grammar.hpp"

namespace rift::console {
namespace {

using std::chrono::milliseconds;
using S = StatsSubsystem;

Entity node(std::string name) { return Entity{EntityType::Node{std::move(name)}}; }
// A node with no name is the "*" form and prints as None; all_ifaces does the same for interfaces.
Entity all_nodes() { return Entity{EntityType::Node{std::nullopt}}; }
Entity iface(std::string name) { return Entity{EntityType::Interface{std::move(name)}}; }
Entity all_ifaces() { return Entity{EntityType::Interface{std::nullopt}}; }
Entity interval(milliseconds ms) { return Entity{EntityType::Interval{ms}}; }
Entity lsdb() { return Entity{EntityType::LSDB{}}; }

// Expected full parse; rest is the text after the command, empty when the row is a single line.
struct Done {
  CLICommand command;
  std::string rest = "";
};
// Expected error: its kind and the suffix of the text at which it was reported.
struct Fails {
  ErrorKind kind;
  std::string position;
};
// Expected incomplete result: the size when the parser reports one, nullopt when it prints as
// Unknown.
struct Short {
  std::optional<std::size_t> size;
};
using Expected = std::variant<Done, Fails, Short>;

struct Row {
  std::string text;
  Expected expected;
};

// Uses the same wording as the Expected overload below, so the two results compare equal exactly
// when kind, command, rest or position, and size all agree.
std::string describe(const ParseOutcome& outcome) {
  if (const auto* p = std::get_if<Parsed>(&outcome)) {
    return fmt::format("done {} rest {}", p->command, quote_line(p->rest));
  }
  if (const auto* e = std::get_if<ParseError>(&outcome)) {
    return fmt::format("error {} at {}", to_string(e->kind), quote_line(e->position));
  }
  const auto& i = std::get<Incomplete>(outcome);
  // A present size prints as the number, an absent one as "incomplete Unknown".
  return i.size ? fmt::format("incomplete {}", *i.size) : "incomplete Unknown";
}

std::string describe(const Expected& expected) {
  if (const auto* d = std::get_if<Done>(&expected)) {
    return fmt::format("done {} rest {}", d->command, quote_line(d->rest));
  }
  if (const auto* f = std::get_if<Fails>(&expected)) {
    return fmt::format("error {} at {}", to_string(f->kind), quote_line(f->position));
  }
  const auto& s = std::get<Short>(expected);
  return s.size ? fmt::format("incomplete {}", *s.size) : "incomplete Unknown";
}

// In every row that uses alt, the position is the whole text from the start of the command; crlf
// takes the suffix where a line end was expected.
Fails alt(std::string text) { return Fails{ErrorKind::Alt, std::move(text)}; }
Fails crlf(std::string position) { return Fails{ErrorKind::CrLf, std::move(position)}; }

// help and quit carry no entities.
const CLICommand HELP{CommandType::Help{}, {}};
const CLICommand QUIT{CommandType::Quit{}, {}};

CLICommand stop(std::vector<Entity> e) { return {CommandType::Stop{}, std::move(e)}; }
CLICommand start(std::vector<Entity> e) { return {CommandType::Start{}, std::move(e)}; }
CLICommand show(std::vector<Entity> e) { return {CommandType::Show{}, std::move(e)}; }
CLICommand stats(std::vector<S> list, std::vector<Entity> e) { return {CommandType::Stats{std::move(list)}, std::move(e)}; }
CLICommand bfd_up(std::vector<Entity> e) { return {CommandType::BfdUp{}, std::move(e)}; }
CLICommand bfd_down(std::vector<Entity> e) { return {CommandType::BfdDown{}, std::move(e)}; }
// The interval is the only entity of a sleep command.
CLICommand sleep(milliseconds ms) { return {CommandType::Sleep{}, {interval(ms)}}; }

// Every row is a whole text as the console hands it over (the typed line
// with a line feed appended), except the rows that end early on purpose.
const std::vector<Row> ROWS = {
    // Nothing may precede the command word.
    {"\n", alt("\n")},
    {" help\n", alt(" help\n")},
    {"\thelp\n", alt("\thelp\n")},
    {"bogus\n", alt("bogus\n")},
    // Keywords ignore letter case; a keyword is a prefix the next rule judges.
    {"help\n", Done{HELP}},
    {"HELP\n", Done{HELP}},
    {"Help\n", Done{HELP}},
    {"hel\n", alt("hel\n")},
    {"helpx\n", crlf("x\n")},
    {"help \n", Done{HELP}},
    {"help \t \n", Done{HELP}},
    {"quit\n", Done{QUIT}},
    {"QuIt\t\n", Done{QUIT}},
    {"quit now\n", crlf("now\n")},
    // Line ends.
    {"help\r\n", Done{HELP}},
    {"help\r\r\n", crlf("\r\r\n")},
    {"quit\nstop node *\n", Done{QUIT, "stop node *\n"}},
    {"quit\r\nrest", Done{QUIT, "rest"}},
    // stop and start take no trailing gap.
    {"stop node *\n", Done{stop({all_nodes()})}},
    {"STOP NODE \"Leaf\"\r\n", Done{stop({node("Leaf")})}},
    {"stop node * \n", crlf(" \n")},
    {"stop node *\t\n", crlf("\t\n")},
    {"stopnode *\n", alt("stopnode *\n")},
    {"stop node\n", alt("stop node\n")},
    {"stop node \"a\" interface \"x\",\"y\",\"z\"\n", Done{stop({node("a"), iface("x"), iface("y"), iface("z")})}},
    {"start node * interface \"x\"\n", Done{start({all_nodes(), iface("x")})}},
    {"stop node * interface \n", Done{stop({all_nodes()})}},
    {"stop node * interface\n", crlf(" interface\n")},
    {"stop node * interface *\n", crlf("*\n")},
    {"start node * interface *\n", crlf("*\n")},
    {"stop node * interface \"x\",\n", crlf(",\n")},
    {"stop node * interface \"x\", \"y\"\n", crlf(", \"y\"\n")},
    // Names are the text between the quotes, unchanged, possibly empty.
    {"stop node \"\" interface \"\"\n", Done{stop({node(""), iface("")})}},
    {"stop node \"a b\tc,d\" interface \"e, f\"\n", Done{stop({node("a b\tc,d"), iface("e, f")})}},
    {"stop node \"n\xc5\x93ud\"\n", Done{stop({node("n\xc5\x93ud")})}},
    {"stop node \"unclosed\n", alt("stop node \"unclosed\n")},
    // show
    {"show node * lsdb\n", Done{show({all_nodes(), lsdb()})}},
    {"show node \"a\" routes \n", Done{show({node("a"), Entity{EntityType::Routes{}}})}},
    {"show node * NEXTHOPS\n", Done{show({all_nodes(), Entity{EntityType::NextHops{}}})}},
    {"show node * interface \"eth0\"\n", Done{show({all_nodes(), iface("eth0")})}},
    {"show node * interface *\t\n", Done{show({all_nodes(), all_ifaces()})}},
    {"show node * interface \n", Done{show({all_nodes()})}},
    {"show node * interface\n", alt("show node * interface\n")},
    {"show node * interface \"a\",\"b\"\n", crlf(",\"b\"\n")},
    {"show node * interface bogus\n", crlf("bogus\n")},
    {"show node * lsdbx\n", crlf("x\n")},
    {"show node * bogus\n", alt("show node * bogus\n")},
    {"show node *\n", alt("show node *\n")},
    // stats: the interface branch first, the node-stats branch from the same place.
    {"stats node * \n", Done{stats({}, {all_nodes()})}},
    {"stats node *\n", alt("stats node *\n")},
    {"stats node * rib,*,rib\n", Done{stats({S::RIB, S::All, S::RIB}, {all_nodes()})}},
    {"stats node \"a\" flood-reduction,spf,LSDB,ztp \n",
     Done{stats({S::FloodReduction, S::SPF, S::LSDB, S::ZTP}, {node("a")})}},
    {"stats node * rib,\n", crlf(",\n")},
    {"stats node * rib lie\n", crlf("lie\n")},
    {"stats node * interface \"i\" lie,flood,*,lie\n",
     Done{stats({S::Lie, S::Flood, S::All, S::Lie}, {all_nodes(), iface("i")})}},
    {"stats node * interface * \n", Done{stats({}, {all_nodes(), all_ifaces()})}},
    {"stats node * interface *\n", crlf("interface *\n")},
    {"stats node * interface \"a\",\"b\" lie\n", crlf("interface \"a\",\"b\" lie\n")},
    {"stats node * interface * flood-reduction\n", crlf("-reduction\n")},
    {"stats node * interface * rib\n", crlf("rib\n")},
    // bfd names one node and one interface, never "*".
    {"bfd up node \"a\" interface \"b\"\n", Done{bfd_up({node("a"), iface("b")})}},
    {"BFD Down node \"A\" interface \"B\" \n", Done{bfd_down({node("A"), iface("B")})}},
    {"bfd up node * interface \"b\"\n", alt("bfd up node * interface \"b\"\n")},
    {"bfd up node \"a\" interface *\n", alt("bfd up node \"a\" interface *\n")},
    {"bfd sideways node \"a\" interface \"b\"\n", alt("bfd sideways node \"a\" interface \"b\"\n")},
    {"bfd up node \"a\" interface \"b\"x\n", crlf("x\n")},
    // sleep: at most eight hexadecimal digits of milliseconds.
    {"sleep 1f4\n", Done{sleep(milliseconds(500))}},
    {"SLEEP 1F4 \n", Done{sleep(milliseconds(500))}},
    {"sleep 5dc\n", Done{sleep(milliseconds(1500))}},
    {"sleep 0\n", Done{sleep(milliseconds(0))}},
    {"sleep ffffffff\n", Done{sleep(milliseconds(4294967295))}},
    {"sleep 123456789\n", crlf("9\n")},
    {"sleep 0x10\n", crlf("x10\n")},
    {"sleep\n", alt("sleep\n")},
    {"sleep \n", alt("sleep \n")},
    {"sleep g\n", alt("sleep g\n")},
    // Text that ends inside a rule.
    {"", Short{4}},
    {"sto", Short{4}},
    {"sta", Short{5}},
    {"quit", Short{5}},
    {"quit\r", Short{6}},
    {"quit ", Short{std::nullopt}},
    {"sleep 1f4", Short{std::nullopt}},
    {"sleep 12345678", Short{15}},
    {"show node * ls", Short{16}},
    {"stop node \"a\" interface \"b\"", Short{28}},
    {"stats node * rib,", Short{32}},
    {"show node \"abc", alt("show node \"abc")},
};

// Descriptions are compared first so that every row reports a readable difference; rows that parse
// as expected are also compared with == on the command itself.
TEST(Grammar, EveryRowGivesItsOutcome) {
  for (const auto& row : ROWS) {
    const ParseOutcome outcome = parse_cli_command(row.text);
    EXPECT_EQ(describe(outcome), describe(row.expected)) << "text " << quote_line(row.text);
    // Only when both sides parsed; a mismatch of outcome kind is already reported above.
    if (const auto* done = std::get_if<Done>(&row.expected); done && std::holds_alternative<Parsed>(outcome)) {
      EXPECT_EQ(std::get<Parsed>(outcome).command, done->command) << quote_line(row.text);
    }
  }
}

// The position must be a view into the caller's string, not a copy: "helpx\n" fails after "help",
// at offset 4.
TEST(Grammar, PositionsAreSuffixesOfTheText) {
  const std::string text = "helpx\n";
  const auto outcome = parse_cli_command(text);
  const auto& error = std::get<ParseError>(outcome);
  EXPECT_EQ(error.position.data(), text.data() + 4);
}

TEST(Command, PrintableForms) {
  const struct {
    std::string line;
    std::string printed;
  } cases[] = {
      {"show node * lsdb\n",
       "CLICommand { command: Show, entities: [Entity { entitytype: Node(None) }, Entity { entitytype: LSDB }] }"},
      {"stats node \"a\" rib,ztp\n",
       "CLICommand { command: Stats([RIB, ZTP]), entities: [Entity { entitytype: Node(Some(\"a\")) }] }"},
      {"stats node * interface * lie,flood,* \n",
       "CLICommand { command: Stats([Lie, Flood, All]), entities: [Entity { entitytype: Node(None) }, "
       "Entity { entitytype: Interface(None) }] }"},
      {"sleep 5dc\n",
       "CLICommand { command: Sleep, entities: [Entity { entitytype: Interval(Duration { secs: 1, nanos: 500000000 "
       "}) }] }"},
      {"bfd down node \"a\\\" interface \"b\"\n",
       "CLICommand { command: BfdDown, entities: [Entity { entitytype: Node(Some(\"a\\\\\")) }, "
       "Entity { entitytype: Interface(Some(\"b\")) }] }"},
      {"quit\n", "CLICommand { command: Quit, entities: [] }"},
  };
  // In the bfd case the node name ends at the first closing quote, so it is a followed by a
  // backslash, printed with the backslash doubled; in the sleep case 5dc hexadecimal is 1500 ms,
  // printed as 1 second and 500000000 nanoseconds.
  for (const auto& c : cases) {
    const auto outcome = parse_cli_command(c.line);
    ASSERT_TRUE(std::holds_alternative<Parsed>(outcome)) << c.line;
    // Printing goes through the fmt formatter for CLICommand, the same printable form the driver
    // reports.
    EXPECT_EQ(fmt::format("{}", std::get<Parsed>(outcome).command), c.printed);
  }
  // The command type's name() is the fixed string "CLI".
  EXPECT_EQ(CLICommand::name(), "CLI");
}

}  // namespace
}  // namespace rift::console
