/*
 * Starts the rift program with fork and execve, connecting its standard input to a pipe or a
 * pseudo-terminal and its standard error (and, with pipes, its standard output) to pipes drained
 * by two threads. collect appends what each thread reads to a Stream under its mutex and signals
 * its condition variable, which wait_on waits on. reap records the exit status once in ending_,
 * which wait, ended and the destructor share. The destructor kills a child that was never reaped,
 * then joins both readers.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/exec_vectors.hpp"

namespace rift_fabric_test {

// All pipes are close-on-exec, so after exec the child keeps only the descriptors dup2 gave it.
// forkpty makes the terminal the child's standard input and output (50 rows, 250 columns), so echo
// and output come back on one descriptor.
Program::Program(const std::vector<std::string>& args, Input input, std::optional<unsigned long> open_files)
    : terminal_(input == Input::Terminal) {
  const rift_test::ExecVectors exec(RIFT_PROGRAM, args);

  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int terminal = -1;
  if (terminal_) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 250;
    pid_ = ::forkpty(&terminal, nullptr, nullptr, &size);
  } else {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
  }
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    if (!terminal_) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
    }
    ::dup2(err[1], STDERR_FILENO);
    // Both limits: the program raises its soft limit to the hard one.
    if (open_files) {
      const rlimit limit{*open_files, *open_files};
      // Exit 126 marks a failed setrlimit and 127 a failed execve, so the two failures can be told
      // apart.
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(err[1]);
  // In terminal mode the master descriptor is read by the output thread, while writes go through a
  // duplicate, so close_input can close the writing side without touching the reader's.
  int output_fd = terminal;
  if (!terminal_) {
    ::close(in[0]);
    ::close(out[1]);
    input_fd_ = in[1];
    output_fd = out[0];
  } else {
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    input_fd_ = ::fcntl(terminal, F_DUPFD_CLOEXEC, 0);
  }
  // Each reader thread owns its descriptor and closes it at end of file.
  output_reader_ = std::thread([this, output_fd] { collect(output_fd, output_); });
  log_reader_ = std::thread([this, fd = err[0]] { collect(fd, log_); });
}

Program::~Program() {
  // A child that was never reaped is killed and waited for, so its ends of the pipes close and
  // both readers can reach end of file before the joins.
  if (!ending_.ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_input();
  output_reader_.join();
  log_reader_.join();
}

// Carriage returns are dropped, so terminal line endings read as plain newlines.
void Program::collect(int fd, Stream& stream) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or EIO from a terminal nobody holds any more
    std::lock_guard lock(stream.mutex);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') stream.text += buffer[i];
    }
    stream.grown.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(stream.mutex);
  stream.closed = true;
  stream.grown.notify_all();
}

// Retries partial writes and EINTR. Throws on any other error, including a write after
// close_input, when the descriptor is -1.
void Program::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(input_fd_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot type to the program");
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Program::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

std::string Program::output() const {
  std::lock_guard lock(output_.mutex);
  return output_.text;
}

std::string Program::log() const {
  std::lock_guard lock(log_.mutex);
  return log_.text;
}

bool Program::wait_on(const Stream& stream, const std::function<bool(const std::string&)>& done,
                      Clock::duration patience) {
  std::unique_lock lock(stream.mutex);
  // Stops waiting when `done` holds or the stream has closed. `done` is checked again afterwards,
  // so a timeout, or a stream that closed without the text, gives false.
  return stream.grown.wait_for(lock, patience, [&] { return done(stream.text) || stream.closed; }) &&
         done(stream.text);
}

bool Program::wait_output(const std::function<bool(const std::string&)>& done, Clock::duration patience) const {
  return wait_on(output_, done, patience);
}

bool Program::wait_log(const std::function<bool(const std::string&)>& done, Clock::duration patience) const {
  return wait_on(log_, done, patience);
}

bool Program::wait_output_contains(std::string_view text, Clock::duration patience) const {
  return wait_output([text](const std::string& s) { return s.find(text) != std::string::npos; }, patience);
}

bool Program::wait_log_contains(std::string_view text, Clock::duration patience) const {
  return wait_log([text](const std::string& s) { return s.find(text) != std::string::npos; }, patience);
}

bool Program::reap(int options) {
  int status = 0;
  // Only a successful waitpid for this pid records the ending. With WNOHANG a running child
  // returns 0 and leaves `ended` false.
  if (::waitpid(pid_, &status, options) != pid_) return false;
  ending_.ended = true;
  ending_.signalled = WIFSIGNALED(status);
  ending_.code = ending_.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  ended_at_ = Clock::now();
  return true;
}

bool Program::ended() { return ending_.ended || reap(WNOHANG); }

Program::Ending Program::wait(Clock::duration patience) {
  const auto deadline = Clock::now() + patience;
  while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!ending_.ended) {
    ::kill(pid_, SIGKILL);
    reap(0);
    ending_.code = -1;  // killed by the test
  }
  // The program's last lines (its end of run, a dump) may still be in the
  // pipes when it is reaped: the caller reads them once both readers have
  // reached the end.
  const auto drained = Clock::now() + std::chrono::seconds(30);
  for (const Stream* stream : {&output_, &log_}) {
    std::unique_lock lock(stream->mutex);
    stream->grown.wait_until(lock, drained, [&] { return stream->closed; });
  }
  return ending_;
}

std::string Program::Ending::describe() const {
  if (!ended) return "still running";
  if (signalled && code == -1) return "did not end in time and was killed";
  if (signalled) return "killed by signal " + std::to_string(code) + " (" + ::strsignal(code) + ")";
  return "exit status " + std::to_string(code);
}

}  // namespace rift_fabric_test
