#include "console/line_editor.hpp"

#include <unistd.h>

#include <cstdlib>

namespace rift::console {

History::History() : history_(history_init()) {
  HistEvent event;
  history(history_, &event, H_SETSIZE, SIZE);
  history(history_, &event, H_SETUNIQUE, 1);
}

History::~History() { history_end(history_); }

void History::add(const std::string& line) {
  if (line.empty()) return;
  HistEvent event;
  history(history_, &event, H_ENTER, line.c_str());
}

std::vector<std::string> History::lines() const {
  std::vector<std::string> out;
  HistEvent event;
  for (int r = history(history_, &event, H_LAST); r == 0; r = history(history_, &event, H_PREV)) {
    out.emplace_back(event.str);
  }
  return out;
}

namespace {

char* prompt(EditLine*) { return const_cast<char*>(PROMPT.data()); }

}  // namespace

LineEditor::LineEditor(std::FILE* in, std::FILE* out) : in_(in), interactive_(isatty(fileno(in)) == 1) {
  if (!interactive_) return;
  // Names may hold any characters a terminal sends; the process's own locale
  // is left alone, only this thread reads UTF-8.
  utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8_ != static_cast<locale_t>(0)) previous_locale_ = uselocale(utf8_);

  editline_ = el_init("rift", in, out, stderr);
  if (editline_ == nullptr) return;
  el_set(editline_, EL_EDITOR, "emacs");
  el_set(editline_, EL_PROMPT, &prompt);
  el_set(editline_, EL_HIST, history, history_.handle());
  el_set(editline_, EL_CLIENTDATA, this);
  // Ctrl-C must end the console, not the process that runs it: while the
  // console lives the terminal raises no signals and Ctrl-C is an editing
  // key. Between two lines keys typed ahead wait, unechoed and unchanged
  // (Ctrl-D too), for the editor. el_end gives the terminal back as it
  // found it.
  el_set(editline_, EL_SETTY, "-d", "-isig", nullptr);
  el_set(editline_, EL_SETTY, "-x", "-isig", "-icanon", "-echo", nullptr);
  // The wide form keeps the static name and help; the narrow form copies
  // them and never frees the copies.
  el_wset(editline_, EL_ADDFN, L"rift-interrupt", L"end the console", &LineEditor::on_interrupt);
  el_set(editline_, EL_BIND, "^C", "rift-interrupt", nullptr);
}

LineEditor::~LineEditor() {
  if (editline_ != nullptr) el_end(editline_);
  if (utf8_ != static_cast<locale_t>(0)) {
    uselocale(previous_locale_);
    freelocale(utf8_);
  }
  std::free(plain_buffer_);
}

unsigned char LineEditor::on_interrupt(EditLine* el, int) {
  void* self = nullptr;
  el_get(el, EL_CLIENTDATA, &self);
  static_cast<LineEditor*>(self)->interrupted_ = true;
  return CC_EOF;
}

LineEditor::Read LineEditor::read_line() { return interactive_ ? read_edited() : read_plain(); }

LineEditor::Read LineEditor::read_edited() {
  if (editline_ == nullptr) return {Status::Failed, {}};
  interrupted_ = false;
  // Editing mode before the prompt shows, not at the first key.
  el_set(editline_, EL_PREP_TERM, 1);
  int count = 0;
  const char* text = el_gets(editline_, &count);
  if (interrupted_) return {Status::Failed, {}};
  if (text == nullptr) return {count == 0 ? Status::EndOfInput : Status::Failed, {}};
  std::string line(text, static_cast<std::size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return {Status::Line, std::move(line)};
}

LineEditor::Read LineEditor::read_plain() {
  const ssize_t n = getline(&plain_buffer_, &plain_capacity_, in_);
  if (n < 0) return {ferror(in_) ? Status::Failed : Status::EndOfInput, {}};
  std::string line(plain_buffer_, static_cast<std::size_t>(n));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return {Status::Line, std::move(line)};
}

}  // namespace rift::console
