#include "console/line_editor.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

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

LineEditor::LineEditor(std::FILE* in, std::FILE* out, int stop)
    : in_(fileno(in)), stop_(stop), interactive_(isatty(fileno(in)) == 1) {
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
  el_set(editline_, EL_GETCFN, &LineEditor::read_char);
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
}

unsigned char LineEditor::on_interrupt(EditLine* el, int) {
  void* self = nullptr;
  el_get(el, EL_CLIENTDATA, &self);
  static_cast<LineEditor*>(self)->interrupted_ = true;
  return CC_EOF;
}

LineEditor::Wait LineEditor::wait_for_input() {
  pollfd fds[2] = {{in_, POLLIN, 0}, {stop_, POLLIN, 0}};
  const nfds_t count = stop_ >= 0 ? 2 : 1;
  while (::poll(fds, count, -1) < 0) {
    if (errno != EINTR) return Wait::Failed;
  }
  if (count == 2 && fds[1].revents != 0) return Wait::Stopped;
  // Readable, hung up or in error: the read tells which.
  return Wait::Input;
}

// One character for the editor: 1 with the character, 0 at the end of the
// input, -1 on a failure or a stop. Multi-byte sequences are decoded in this
// thread's locale; a byte that cannot continue a sequence is dropped, as the
// editor's own reader does.
int LineEditor::read_char(EditLine* el, wchar_t* c) {
  void* client = nullptr;
  el_get(el, EL_CLIENTDATA, &client);
  auto* self = static_cast<LineEditor*>(client);
  *c = L'\0';
  char bytes[MB_LEN_MAX];
  std::size_t have = 0;
  for (;;) {
    switch (self->wait_for_input()) {
      case Wait::Stopped:
        self->stopped_ = true;
        return -1;
      case Wait::Failed:
        return -1;
      case Wait::Input:
        break;
    }
    char byte = 0;
    const ssize_t n = ::read(self->in_, &byte, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (n == 0) return 0;
    bytes[have++] = byte;
    while (have > 0) {
      std::mbstate_t state{};
      wchar_t decoded = L'\0';
      const std::size_t used = std::mbrtowc(&decoded, bytes, have, &state);
      if (used == static_cast<std::size_t>(-2) && have < sizeof bytes) break;
      if (used == static_cast<std::size_t>(-2) || used == static_cast<std::size_t>(-1)) {
        std::memmove(bytes, bytes + 1, --have);
        continue;
      }
      *c = decoded;
      return 1;
    }
  }
}

LineEditor::Read LineEditor::read_line() { return interactive_ ? read_edited() : read_plain(); }

LineEditor::Read LineEditor::read_edited() {
  if (editline_ == nullptr) return {Status::Failed, {}};
  interrupted_ = false;
  // Editing mode before the prompt shows, not at the first key.
  el_set(editline_, EL_PREP_TERM, 1);
  int count = 0;
  const char* text = el_gets(editline_, &count);
  if (stopped_) return {Status::Stopped, {}};
  if (interrupted_) return {Status::Failed, {}};
  if (text == nullptr) return {count == 0 ? Status::EndOfInput : Status::Failed, {}};
  std::string line(text, static_cast<std::size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return {Status::Line, std::move(line)};
}

LineEditor::Read LineEditor::read_plain() {
  for (;;) {
    if (const auto end = plain_buffer_.find('\n'); end != std::string::npos) {
      std::string line = plain_buffer_.substr(0, end);
      plain_buffer_.erase(0, end + 1);
      return {Status::Line, std::move(line)};
    }
    if (plain_ended_) {
      // The last line may have no line feed.
      if (plain_buffer_.empty()) return {Status::EndOfInput, {}};
      return {Status::Line, std::exchange(plain_buffer_, {})};
    }
    switch (wait_for_input()) {
      case Wait::Stopped:
        return {Status::Stopped, {}};
      case Wait::Failed:
        return {Status::Failed, {}};
      case Wait::Input:
        break;
    }
    char chunk[4096];
    const ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {Status::Failed, {}};
    }
    if (n == 0) {
      plain_ended_ = true;
    } else {
      plain_buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace rift::console
