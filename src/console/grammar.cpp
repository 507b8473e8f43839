/*
 * Recognises one console line with a recursive-descent parser. parse_cli_command builds a Parser
 * over the text and calls line, which tries the command forms in a fixed order from position 0.
 * The first form that yields a command wins, and line then demands a line end; failures become
 * ParseError. Any rule that meets the end of the text throws TextEnded, which skips every
 * remaining alternative and comes back as Incomplete. Rules share only the position pos_, which
 * any_command resets before each form.
 */
#include "console/grammar.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace rift::console {

// Any kind other than Alt prints as CrLf, which covers the two kinds declared.
std::string_view to_string(ErrorKind k) { return k == ErrorKind::Alt ? "Alt" : "CrLf"; }

namespace {

// Thrown when the text runs out inside a rule; it ends recognition at once,
// whatever alternative was being tried.
struct TextEnded {
  // The minimum total text length needed, or empty when no exact length follows.
  std::optional<std::size_t> size;
};

// Tried in order with prefix matching, so the first word the text begins with wins; words must be
// lowercase because keyword lowers only the text.
constexpr std::array<std::pair<std::string_view, StatsSubsystem>, 6> NODE_STATS = {{
    {"flood-reduction", StatsSubsystem::FloodReduction},
    {"rib", StatsSubsystem::RIB},
    {"spf", StatsSubsystem::SPF},
    {"lsdb", StatsSubsystem::LSDB},
    {"ztp", StatsSubsystem::ZTP},
    {"*", StatsSubsystem::All},
}};
// The words accepted after "interface" and a name in a stats command.
constexpr std::array<std::pair<std::string_view, StatsSubsystem>, 3> LINK_STATS = {{
    {"lie", StatsSubsystem::Lie},
    {"flood", StatsSubsystem::Flood},
    {"*", StatsSubsystem::All},
}};

// Only ASCII letters change; bytes of UTF-8 sequences pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for any non-hex character, which is what ends a number.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wrap a name (absent for "*") as a Node or Interface entity.
Entity node(std::optional<std::string> name) { return Entity{EntityType::Node{std::move(name)}}; }
Entity interface(std::optional<std::string> name) { return Entity{EntityType::Interface{std::move(name)}}; }

// Recursive descent over one text. Every rule that does not match leaves
// the position where it found it.
class Parser {
 public:
  // The parser only views `text`, which must outlive it.
  explicit Parser(std::string_view text) : text_(text) {}

  // Example: "quitx\n" matches quit, then fails line_end at "x", giving CrLf with position "x\n";
  // no other form is tried.
  ParseOutcome line() {
    auto command = any_command();
    // An Alt error reports the whole text, since no form matched from its start.
    if (!command) return ParseError{ErrorKind::Alt, text_};
    const std::size_t form_end = pos_;
    if (!line_end()) return ParseError{ErrorKind::CrLf, text_.substr(form_end)};
    return Parsed{std::move(*command), text_.substr(pos_)};
  }

 private:
  using Entities = std::vector<Entity>;
  using Form = std::optional<CLICommand> (Parser::*)();

  // The first form to return a command stops the loop, and a thrown TextEnded skips every form
  // still untried.
  std::optional<CLICommand> any_command() {
    static constexpr std::array<Form, 8> FORMS = {&Parser::stop,  &Parser::start, &Parser::stats, &Parser::show,
                                                  &Parser::bfd,   &Parser::sleep, &Parser::quit,  &Parser::help};
    for (Form form : FORMS) {
      pos_ = 0;
      if (auto command = (this->*form)()) return command;
    }
    pos_ = 0;
    return std::nullopt;
  }

  // ---- lexical rules ----

  // Letters match in either case, every other character exactly.
  bool keyword(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Running out mid-word throws even when the word would not have matched: on "sto",
      // keyword("stop") throws with size 4, and the line is Incomplete.
      if (pos_ + i == text_.size()) throw TextEnded{pos_ + word.size()};
      if (ascii_lower(text_[pos_ + i]) != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

  bool gap() {
    std::size_t n = 0;
    while (pos_ + n < text_.size() && (text_[pos_ + n] == ' ' || text_[pos_ + n] == '\t')) ++n;
    // Text that ends right here needs at least one more character (pos_ + 1); text that ends after
    // some blanks gets no exact size, since more blanks could follow.
    if (pos_ + n == text_.size()) throw TextEnded{n == 0 ? std::optional(pos_ + 1) : std::nullopt};
    pos_ += n;
    // When no blank is present, nothing is taken and the caller sees false.
    return n > 0;
  }

  void optional_gap() { (void)gap(); }

  bool line_end() {
    // Accepts "\n" or "\r\n"; a lone "\r" at the end needs one more character, hence pos_ + 2.
    if (pos_ == text_.size()) throw TextEnded{pos_ + 1};
    if (text_[pos_] == '\n') {
      pos_ += 1;
      return true;
    }
    if (text_[pos_] == '\r') {
      if (pos_ + 1 == text_.size()) throw TextEnded{pos_ + 2};
      if (text_[pos_ + 1] == '\n') {
        pos_ += 2;
        return true;
      }
    }
    return false;
  }

  // A double quote without a closing one is no name.
  std::optional<std::string> quoted_name() {
    const std::size_t start = pos_;
    if (!keyword("\"")) return std::nullopt;
    // The name runs to the next double quote with no escapes, so it may be empty and may hold any
    // character but a quote.
    const std::size_t close = text_.find('"', pos_);
    if (close == std::string_view::npos) {
      // Gives back the opening quote so a failed name leaves the position unchanged.
      pos_ = start;
      return std::nullopt;
    }
    std::string name(text_.substr(pos_, close - pos_));
    pos_ = close + 1;
    return name;
  }

  // A quoted name, or "*" for all (no name).
  bool name_or_all(std::optional<std::string>& name) {
    if (auto quoted = quoted_name()) {
      name = std::move(quoted);
      return true;
    }
    // Cleared first so a reused `name` is empty both for "*" and for no match.
    name.reset();
    return keyword("*");
  }

  // At most eight digits are taken; the rest stay in the text.
  std::optional<uint32_t> hex_number() {
    std::size_t n = 0;
    uint32_t value = 0;
    // Eight hex digits at most always fit a uint32_t; eight f digits give 0xffffffff, and a ninth
    // digit stays in the text.
    for (; n < 8; ++n) {
      // As with gap, ending after some digits gives no exact size, since more digits could follow.
      if (pos_ + n == text_.size()) throw TextEnded{n == 0 ? std::optional(pos_ + 1) : std::nullopt};
      const int digit = hex_digit(text_[pos_ + n]);
      if (digit < 0) break;
      // For "1f4" the value goes 1, 31, 500.
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    if (n == 0) return std::nullopt;
    pos_ += n;
    return value;
  }

  // Zero or more elements separated by commas without blanks; a comma that
  // no element follows is left in the text.
  template <class T, class Element>
  std::vector<T> separated(Element element) {
    std::vector<T> out;
    std::optional<T> next = element();
    while (next) {
      out.push_back(std::move(*next));
      const std::size_t before = pos_;
      if (!keyword(",")) break;
      next = element();
      // A comma is kept only when an element follows it: "lie,flood,x" yields [Lie, Flood] with
      // pos_ back at the second comma.
      if (!next) pos_ = before;
    }
    return out;
  }

  template <std::size_t N>
  std::vector<StatsSubsystem> stats_list(const std::array<std::pair<std::string_view, StatsSubsystem>, N>& words) {
    // keyword does not check what follows, so "rib" also matches the start of "ribs", which then
    // fails at line_end.
    return separated<StatsSubsystem>([&]() -> std::optional<StatsSubsystem> {
      for (const auto& [word, subsystem] : words) {
        if (keyword(word)) return subsystem;
      }
      return std::nullopt;
    });
  }

  // ---- sub-rules ----

  bool node_part(Entities& entities) {
    const std::size_t start = pos_;
    std::optional<std::string> name;
    // A node part is "node", blanks, then a quoted name or "*"; any failure restores the start.
    if (keyword("node") && gap() && name_or_all(name)) {
      entities.push_back(node(std::move(name)));
      return true;
    }
    pos_ = start;
    return false;
  }

  // ---- command forms ----

  std::optional<CLICommand> stop_or_start(std::string_view word, CommandType type) {
    Entities entities;
    // The node part is required; an interface list after it is optional.
    if (!(keyword(word) && gap() && node_part(entities))) return std::nullopt;
    const std::size_t before = pos_;
    // If blanks, "interface" and blanks do not all follow, the position goes back so the blanks
    // stay in the text.
    if (gap() && keyword("interface") && gap()) {
      // Only quoted names are accepted here, not "*"; an empty list leaves just the node entity.
      for (auto& name : separated<std::string>([&] { return quoted_name(); })) {
        entities.push_back(interface(std::move(name)));
      }
    } else {
      pos_ = before;
    }
    return CLICommand{std::move(type), std::move(entities)};
  }

  std::optional<CLICommand> stop() { return stop_or_start("stop", CommandType::Stop{}); }
  std::optional<CLICommand> start() { return stop_or_start("start", CommandType::Start{}); }

  std::optional<CLICommand> stats() {
    Entities entities;
    // Blanks are required after the node part even before the subsystem list.
    if (!(keyword("stats") && gap() && node_part(entities) && gap())) return std::nullopt;
    const std::size_t branch = pos_;
    std::optional<std::string> name;
    std::vector<StatsSubsystem> list;
    // The interface branch needs a name or "*" followed by blanks; if any step fails, the position
    // returns to branch and the node-level words are tried.
    if (keyword("interface") && gap() && name_or_all(name) && gap()) {
      entities.push_back(interface(std::move(name)));
      list = stats_list(LINK_STATS);
    } else {
      pos_ = branch;
      // The list may be empty, and the command then carries no subsystems.
      list = stats_list(NODE_STATS);
    }
    optional_gap();
    return CLICommand{CommandType::Stats{std::move(list)}, std::move(entities)};
  }

  std::optional<CLICommand> show() {
    Entities entities;
    if (!(keyword("show") && gap() && node_part(entities) && gap())) return std::nullopt;
    // The first of lsdb, routes, nexthops and interface that matches decides the entity added
    // after the node.
    if (keyword("lsdb")) {
      entities.push_back(Entity{EntityType::LSDB{}});
    } else if (keyword("routes")) {
      entities.push_back(Entity{EntityType::Routes{}});
    } else if (keyword("nexthops")) {
      entities.push_back(Entity{EntityType::NextHops{}});
    } else if (keyword("interface") && gap()) {
      // Without a name or "*" the part names nothing and the gap stays taken.
      if (std::optional<std::string> name; name_or_all(name)) entities.push_back(interface(std::move(name)));
    } else {
      return std::nullopt;
    }
    optional_gap();
    return CLICommand{CommandType::Show{}, std::move(entities)};
  }

  std::optional<CLICommand> bfd() {
    if (!(keyword("bfd") && gap())) return std::nullopt;
    std::optional<CommandType> type;
    if (keyword("up")) {
      type = CommandType::BfdUp{};
    } else if (keyword("down")) {
      type = CommandType::BfdDown{};
    } else {
      return std::nullopt;
    }
    std::optional<std::string> node_name;
    std::optional<std::string> interface_name;
    // Both names must be quoted; "*" is not accepted for either.
    if (!(gap() && keyword("node") && gap() && (node_name = quoted_name()) && gap() && keyword("interface") &&
          gap() && (interface_name = quoted_name()))) {
      return std::nullopt;
    }
    optional_gap();
    return CLICommand{std::move(*type), {node(std::move(node_name)), interface(std::move(interface_name))}};
  }

  std::optional<CLICommand> sleep() {
    if (!(keyword("sleep") && gap())) return std::nullopt;
    const auto millis = hex_number();
    if (!millis) return std::nullopt;
    optional_gap();
    // Converted exactly; the largest value, 0xffffffff ms, is about 4.3e15 ns, well within a
    // 64-bit nanosecond count.
    const std::chrono::nanoseconds duration = std::chrono::milliseconds(*millis);
    return CLICommand{CommandType::Sleep{}, {Entity{EntityType::Interval{duration}}}};
  }

  std::optional<CLICommand> quit() {
    // No blanks are required after the word, so line_end decides what may follow it.
    if (!keyword("quit")) return std::nullopt;
    optional_gap();
    return CLICommand{CommandType::Quit{}, {}};
  }

  std::optional<CLICommand> help() {
    if (!keyword("help")) return std::nullopt;
    optional_gap();
    return CLICommand{CommandType::Help{}, {}};
  }

  std::string_view text_;
  // Index of the next unread character, reset to 0 before each form.
  std::size_t pos_ = 0;
};

}  // namespace

ParseOutcome parse_cli_command(std::string_view text) {
  try {
    // A TextEnded thrown from any rule of any form lands here and ends recognition.
    return Parser(text).line();
  } catch (const TextEnded& ended) {
    return Incomplete{ended.size};
  }
}

}  // namespace rift::console
