// The console's line editor: in-line editing with a history when standard
// input is a terminal, plain line reading without a prompt otherwise. A read
// also ends when the owner raises the stop descriptor, so that a console
// nobody listens to any more never waits for a key.
#pragma once

#include <clocale>
#include <cstdio>
#include <cwchar>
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
    // The stop descriptor became readable.
    Stopped,
  };
  struct Read {
    Status status;
    std::string line;  // as typed, without its line feed
  };

  // Reads `in`, and shows the prompt and the editing on `out` when `in` is a
  // terminal. `stop` (-1 for none) is a descriptor that becomes readable when
  // reading must end; it is only polled, never read. `in` is read through its
  // descriptor: nothing else may read it through the stream.
  LineEditor(std::FILE* in, std::FILE* out, int stop = -1);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  bool interactive() const { return interactive_; }
  Read read_line();
  void remember(const std::string& line) { history_.add(line); }

 private:
  enum class Wait { Input, Stopped, Failed };

  static unsigned char on_interrupt(EditLine* el, int key);
  static int read_char(EditLine* el, wchar_t* c);
  // Waits until the input can be read or the stop descriptor is raised.
  Wait wait_for_input();
  Read read_edited();
  Read read_plain();

  int in_;
  int stop_;
  bool stopped_ = false;
  bool interactive_;
  History history_;
  EditLine* editline_ = nullptr;
  bool interrupted_ = false;
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_locale_ = static_cast<locale_t>(0);
  std::string plain_buffer_;
  bool plain_ended_ = false;
};

}  // namespace rift::console
