// The console's line editor: in-line editing with a history when standard
// input is a terminal, plain line reading without a prompt otherwise.
#pragma once

#include <clocale>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <histedit.h>

namespace rift::console {

inline constexpr std::string_view PROMPT = "[RIFT] ";

// The last 100 lines typed, without empty lines and without a line equal
// to the one before it. It lives in memory only.
class History {
 public:
  static constexpr int SIZE = 100;

  History();
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  void add(const std::string& line);
  // Oldest first.
  std::vector<std::string> lines() const;
  ::History* handle() const { return history_; }

 private:
  ::History* history_;
};

class LineEditor {
 public:
  enum class Status {
    Line,
    // Ctrl-D on an empty line at a terminal, or the end of a non-terminal input.
    EndOfInput,
    // Ctrl-C at the prompt, or an input or terminal error.
    Failed,
  };
  struct Read {
    Status status;
    std::string line;  // as typed, without its line feed
  };

  // Reads `in`, and shows the prompt and the editing on `out` when `in` is a terminal.
  LineEditor(std::FILE* in, std::FILE* out);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  bool interactive() const { return interactive_; }
  Read read_line();
  void remember(const std::string& line) { history_.add(line); }

 private:
  static unsigned char on_interrupt(EditLine* el, int key);
  Read read_edited();
  Read read_plain();

  std::FILE* in_;
  bool interactive_;
  History history_;
  EditLine* editline_ = nullptr;
  bool interrupted_ = false;
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_locale_ = static_cast<locale_t>(0);
  char* plain_buffer_ = nullptr;
  std::size_t plain_capacity_ = 0;
};

}  // namespace rift::console
