// The console as the program runs it: a driver process runs it on its
// standard input, either a pseudo-terminal or a pipe, and reports every
// command it receives on another descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/cli.hpp"
#include "console/line_editor.hpp"
#include "support/exec_vectors.hpp"

namespace rift::console {
namespace {

using Clock = std::chrono::steady_clock;
// Real processes on a loaded machine: wait long, but never for ever.
constexpr auto PATIENCE = std::chrono::seconds(30);

// Keys as a terminal sends them: UP walks back through the editor's history, CTRL_C is the
// interrupt key and CTRL_D the end-of-file key.
const std::string UP = "\x1b[A";
const std::string CTRL_C = "\x03";
const std::string CTRL_D = "\x04";

// Reads one descriptor into a buffer and hands out what arrived after the
// part already taken. Carriage returns are dropped: a terminal turns every
// line feed written into a carriage return and a line feed.
class Stream {
 public:
  // Does not own fd; Driver closes it.
  explicit Stream(int fd) : fd_(fd) {}

  // The text up to and including `needle`, or a failure with what arrived.
  ::testing::AssertionResult take_until(std::string_view needle, std::string* taken = nullptr) {
    // One deadline covers the whole search, however many reads it takes. The search starts at
    // taken_, so text already handed out is never matched again; on success taken_ moves just past
    // the needle and leaves any later text for the next call.
    const auto deadline = Clock::now() + PATIENCE;
    for (;;) {
      if (const auto at = text_.find(needle, taken_); at != std::string::npos) {
        // Example: text_ "ab\ncd", taken_ 0 and needle "\n" give at 2, so *taken is "ab\n" and
        // taken_ becomes 3.
        if (taken != nullptr) *taken = text_.substr(taken_, at + needle.size() - taken_);
        taken_ = at + needle.size();
        return ::testing::AssertionSuccess();
      }
      // fill fails on timeout, on a closed peer or on a read error; the message shows the untaken
      // text so the failure can be diagnosed.
      if (!fill(deadline)) {
        return ::testing::AssertionFailure() << "no " << ::testing::PrintToString(std::string(needle))
                                             << " in " << ::testing::PrintToString(text_.substr(taken_));
      }
    }
  }

  // Everything until the other end closes.
  std::string rest() {
    // Reads until fill fails, normally at end of file but also at the deadline, so a peer that
    // never closes yields what arrived within PATIENCE.
    const auto deadline = Clock::now() + PATIENCE;
    while (fill(deadline)) {
    }
    std::string out = text_.substr(taken_);
    // Everything counts as taken now, so a later take_until only sees new text.
    taken_ = text_.size();
    return out;
  }

 private:
  bool fill(Clock::time_point deadline) {
    // Once the peer has closed there is nothing more to poll, and every later call fails at once.
    if (closed_) return false;
    // The time left becomes the poll timeout in whole milliseconds; a deadline already passed
    // fails without polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    // Zero (timeout) and -1 (error, including an interrupting signal) both end the fill as a
    // failure.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      closed_ = true;  // end of file, or EIO from a terminal nobody holds any more
      return false;
    }
    // Carriage returns are removed byte by byte, so one cut off from its line feed by a read
    // boundary is still removed.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') text_ += buffer[i];
    }
    return true;
  }

  int fd_;
  std::string text_;
  std::size_t taken_ = 0;
  bool closed_ = false;
};

class Driver {
 public:
  enum class Input { Terminal, Pipe };

  // Starts the driver program with args, its descriptor 3 being the writing end of a report pipe,
  // on either a pseudo-terminal or a pair of pipes as standard input and output.
  explicit Driver(Input input, std::vector<std::string> args = {}) {
    // The argument and environment vectors are built before forking, so the child only has to call
    // execve.
    const rift_test::ExecVectors exec(RIFT_CONSOLE_DRIVER, args);

    int report[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the driver after exec; dup2 onto descriptor 3
    // clears the flag on that copy, so only descriptor 3 survives there.
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (input == Input::Terminal) {
      // A window of 24 rows by 200 columns is wider than any line typed in these tests.
      winsize size{};
      size.ws_row = 24;
      size.ws_col = 200;
      // forkpty makes the pseudo-terminal the child's standard input, output and error and gives
      // the parent its other end in terminal_.
      pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    } else {
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      pid_ = ::fork();
    }
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (input == Input::Pipe) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
      }
      ::dup2(report[1], 3);
      ::execve(exec.program(), exec.argv(), exec.envp());
      ::_exit(127);
    }
    ::close(report[1]);
    // With the parent's writing end closed, only the driver holds one, so the report stream reads
    // end of file once the driver exits.
    report_fd_ = report[0];
    if (input == Input::Pipe) {
      ::close(in[0]);
      ::close(out[1]);
      // Keys are written to in[1]; closing it with close_input gives the driver the end of its
      // input.
      input_fd_ = in[1];
      output_fd_ = out[0];
    } else {
      // On a terminal one descriptor carries both the keys and the echo, so both fields name
      // terminal_.
      input_fd_ = terminal_;
      output_fd_ = terminal_;
    }
    // Output and reports each get their own buffer, each keeping its own count of what the test
    // has consumed.
    output_ = std::make_unique<Stream>(output_fd_);
    reports_ = std::make_unique<Stream>(report_fd_);
  }

  ~Driver() {
    // A driver that was never reaped is killed and waited for, so a failed test leaves no process
    // behind.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(report_fd_);
    // close_input leaves -1 here, which is skipped.
    if (input_fd_ >= 0) ::close(input_fd_);
    if (output_fd_ != input_fd_) ::close(output_fd_);  // a terminal is both
  }

  void type(std::string_view keys) {
    // A fatal assertion in a helper returns only from the helper, not from the calling test; the
    // test is still marked failed.
    ASSERT_EQ(::write(input_fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void close_input() {
    ::close(input_fd_);
    // -1 keeps the destructor from closing the descriptor again.
    input_fd_ = -1;
  }

  Stream& output() { return *output_; }

  // The next report line.
  std::string report() {
    std::string line;
    // A missing line within PATIENCE yields a sentinel that no expectation matches, so the test
    // fails on the comparison instead of hanging.
    if (!reports_->take_until("\n", &line)) return "<no report>";
    // Drops the line feed that take_until included.
    line.pop_back();
    return line;
  }
  // Reads until the driver's descriptor 3 closes, which waits for all of its final reports.
  std::string remaining_reports() { return reports_->rest(); }

  // The driver ended with status 0, not by a signal; otherwise what it
  // printed last (sanitizer reports go there too).
  ::testing::AssertionResult ended_cleanly() {
    const int status = wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (WIFSIGNALED(status)) failure << "killed by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) failure << "exit status " << WEXITSTATUS(status);
    // Appends whatever the driver's terminal or output pipe still carried, which shows why it
    // failed.
    return failure << "; output: " << output_->rest();
  }

  // The wait status, once the driver has ended.
  int wait() {
    const auto deadline = Clock::now() + PATIENCE;
    int status = 0;
    // Polls with WNOHANG every 10 ms instead of blocking, so a driver that never ends fails the
    // test after PATIENCE instead of hanging it.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the driver did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set only after a successful reap; on a timeout it stays false and the destructor kills the
    // driver.
    exited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int terminal_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int report_fd_ = -1;
  std::unique_ptr<Stream> output_;
  std::unique_ptr<Stream> reports_;
};


// PROMPT is a string_view; take_until and the concatenations below need a std::string.
std::string prompt() { return std::string(PROMPT); }

TEST(ConsoleOnTerminal, PromptHelpErrorsEndOfInputAndQuit) {
  Driver driver(Driver::Input::Terminal);
  // Typing only after the first prompt means the editor is already reading.
  ASSERT_TRUE(driver.output().take_until(prompt()));

  // Enter on a terminal sends a carriage return; the echo shows a line feed because Stream drops
  // carriage returns.
  driver.type("help\r");
  EXPECT_TRUE(driver.output().take_until("help\n\n" + std::string(CLI_HELP) + "\n" + prompt()));

  driver.type("\r");
  // An empty line fails at its very start, so the error's position is the whole "\n".
  EXPECT_TRUE(driver.output().take_until("\nline: \"\\n\" Position(Alt, \"\\n\")\n" + prompt()));

  driver.type("helpx\r");
  EXPECT_TRUE(driver.output().take_until("helpx\nline: \"helpx\\n\" Position(CrLf, \"x\\n\")\n" + prompt()));

  // Ctrl-D on an empty line only brings a new prompt here; the commands typed afterwards are still
  // received.
  driver.type(CTRL_D);
  EXPECT_TRUE(driver.output().take_until(prompt()));

  driver.type("stats node \"spine\" interface * lie,flood\r");
  // Each command reaches the receiver and is reported in its debug form; the following prompt
  // shows the console went on reading.
  EXPECT_EQ(driver.report(),
            "CLICommand { command: Stats([Lie, Flood]), entities: [Entity { entitytype: Node(Some(\"spine\")) }, "
            "Entity { entitytype: Interface(None) }] }");
  EXPECT_TRUE(driver.output().take_until(prompt()));

  driver.type("stop node \"n\xc5\x93ud\"\r");
  EXPECT_EQ(driver.report(),
            "CLICommand { command: Stop, entities: [Entity { entitytype: Node(Some(\"n\xc5\x93ud\")) }] }");
  EXPECT_TRUE(driver.output().take_until(prompt()));

  driver.type("quit\r");
  EXPECT_EQ(driver.report(), "CLICommand { command: Quit, entities: [] }");
  // quit is forwarded, then the console drops its sender, so the driver sees the channel close and
  // finds the terminal modes as they were.
  EXPECT_EQ(driver.remaining_reports(), "closed\nconsole ended\nterminal restored\n");
  EXPECT_TRUE(driver.ended_cleanly());
}

TEST(ConsoleOnTerminal, HistoryStoresARepeatedLineOnceAndNoEmptyLine) {
  Driver driver(Driver::Input::Terminal);
  ASSERT_TRUE(driver.output().take_until(prompt()));
  // The history ends up as a then b: the second b repeats the line before it and the empty line is
  // dropped, so two Ups reach a.
  for (const char* line : {"stop node \"a\"", "stop node \"b\"", "stop node \"b\"", ""}) {
    driver.type(std::string(line) + "\r");
    EXPECT_TRUE(driver.output().take_until(prompt()));
  }
  driver.type(UP + UP + "\r");
  EXPECT_TRUE(driver.output().take_until(prompt()));
  driver.type("quit\r");

  const std::string a = "CLICommand { command: Stop, entities: [Entity { entitytype: Node(Some(\"a\")) }] }";
  const std::string b = "CLICommand { command: Stop, entities: [Entity { entitytype: Node(Some(\"b\")) }] }";
  EXPECT_EQ(driver.report(), a);
  EXPECT_EQ(driver.report(), b);
  EXPECT_EQ(driver.report(), b);
  EXPECT_EQ(driver.report(), a);  // the second Up went past the repeat to the earlier line
  EXPECT_EQ(driver.report(), "CLICommand { command: Quit, entities: [] }");
  EXPECT_TRUE(driver.ended_cleanly());
}

TEST(ConsoleOnTerminal, CtrlCEndsTheConsoleButNotTheProcess) {
  Driver driver(Driver::Input::Terminal);
  ASSERT_TRUE(driver.output().take_until(prompt()));
  // Waits for the echo of the partial line, so Ctrl-C arrives while the editor is in the middle of
  // a line.
  driver.type("show no");
  EXPECT_TRUE(driver.output().take_until("show no"));
  driver.type(CTRL_C);
  // Nothing sent; the receiver sees the channel closed while the process lives on.
  EXPECT_EQ(driver.remaining_reports(), "closed\nconsole ended\nterminal restored\n");
  EXPECT_TRUE(driver.ended_cleanly());
}

TEST(ConsoleOnTerminal, CtrlCTypedAheadOfTheNextPromptEndsTheConsoleToo) {
  Driver driver(Driver::Input::Terminal);
  ASSERT_TRUE(driver.output().take_until(prompt()));
  // Both go in one write, so Ctrl-C is already waiting when the console reads its next line; the
  // command before it is still sent.
  driver.type("stop node *\r" + CTRL_C);
  EXPECT_EQ(driver.report(), "CLICommand { command: Stop, entities: [Entity { entitytype: Node(None) }] }");
  EXPECT_EQ(driver.remaining_reports(), "closed\nconsole ended\nterminal restored\n");
  EXPECT_TRUE(driver.ended_cleanly());
}

TEST(ConsoleOnTerminal, QuitIsSentAndEndsTheConsoleAlsoWhenTheReceiverIsGone) {
  Driver driver(Driver::Input::Terminal, {"--drop-after", "1"});
  ASSERT_TRUE(driver.output().take_until(prompt()));
  driver.type("stop node *\r");
  EXPECT_EQ(driver.report(), "CLICommand { command: Stop, entities: [Entity { entitytype: Node(None) }] }");
  EXPECT_EQ(driver.report(), "dropped");
  EXPECT_TRUE(driver.output().take_until(prompt()));
  driver.type("quit\r");
  // No "closed" report, because the receiver was already dropped before the console ended.
  EXPECT_EQ(driver.remaining_reports(), "console ended\nterminal restored\n");
  EXPECT_TRUE(driver.ended_cleanly());
}

TEST(ConsoleOnTerminal, ACommandAfterTheReceiverIsGoneEndsTheConsoleSilently) {
  Driver driver(Driver::Input::Terminal, {"--drop-after", "1"});
  ASSERT_TRUE(driver.output().take_until(prompt()));
  driver.type("stop node *\r");
  EXPECT_EQ(driver.report(), "CLICommand { command: Stop, entities: [Entity { entitytype: Node(None) }] }");
  EXPECT_EQ(driver.report(), "dropped");
  EXPECT_TRUE(driver.output().take_until(prompt()));
  // Help and parse errors send nothing and keep the console reading.
  driver.type("help\r");
  EXPECT_TRUE(driver.output().take_until(std::string(CLI_HELP).append("\n").append(prompt())));
  // start parses, but the receiver is gone, and this ends the console with nothing printed.
  driver.type("start node *\r");
  EXPECT_EQ(driver.remaining_reports(), "console ended\nterminal restored\n");
  EXPECT_TRUE(driver.ended_cleanly());
  EXPECT_EQ(driver.output().rest(), "start node *\n");  // only the echo, no message
}

// The console's owner raises the stop while the console waits for a line
// on an input that stays open: the console ends without another key.
TEST(ConsoleStop, EndsTheConsoleWaitingForALine) {
  // The same scenario on both kinds of input, since the stop must end the edited read as well as
  // the plain one.
  for (const auto input : {Driver::Input::Terminal, Driver::Input::Pipe}) {
    const bool terminal = input == Driver::Input::Terminal;
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    Driver driver(input, {"--stop-after", "1"});
    // A pipe gets no prompt, so there is nothing to wait for before typing.
    if (terminal) {
      ASSERT_TRUE(driver.output().take_until(prompt()));
    }
    // A pipe has no terminal to turn Enter into anything, so the line feed is written directly.
    driver.type(terminal ? "stop node *\r" : "stop node *\n");
    EXPECT_EQ(driver.report(), "CLICommand { command: Stop, entities: [Entity { entitytype: Node(None) }] }");
    EXPECT_EQ(driver.report(), "dropped");
    EXPECT_EQ(driver.report(), "stopped");
    // No key follows the stop, so the console ending shows that the stop alone ended its wait for
    // a line.
    EXPECT_EQ(driver.remaining_reports(), terminal ? "console ended\nterminal restored\n" : "console ended\n");
    EXPECT_TRUE(driver.ended_cleanly());
  }
}

TEST(ConsoleOnPipe, NoPromptCommandsInOrderAndEndOfInputEndsTheConsole) {
  Driver driver(Driver::Input::Pipe);
  // All input is written before anything is read; the pipe holds it and the console reads it in
  // order.
  driver.type("stop node *\n");
  // A carriage return before the line feed is accepted.
  driver.type("show node \"a\" lsdb\r\n");
  driver.type("help\n");
  driver.type("\n");
  driver.type("helpx\n");
  driver.type("sleep 1f4\n");
  driver.type("bfd up node \"n\" interface \"i\"");  // the last line has no line feed
  // Closing the writing end gives the console end of input after the unterminated last line, which
  // is still parsed and sent.
  driver.close_input();

  // help, the empty line and helpx send nothing, so exactly four reports follow, one per command
  // that parses.
  EXPECT_EQ(driver.report(), "CLICommand { command: Stop, entities: [Entity { entitytype: Node(None) }] }");
  EXPECT_EQ(driver.report(),
            "CLICommand { command: Show, entities: [Entity { entitytype: Node(Some(\"a\")) }, "
            "Entity { entitytype: LSDB }] }");
  // 1f4 hexadecimal is 500 ms, reported as 0 seconds and 500000000 nanoseconds.
  EXPECT_EQ(driver.report(),
            "CLICommand { command: Sleep, entities: [Entity { entitytype: Interval(Duration { secs: 0, nanos: "
            "500000000 }) }] }");
  EXPECT_EQ(driver.report(),
            "CLICommand { command: BfdUp, entities: [Entity { entitytype: Node(Some(\"n\")) }, "
            "Entity { entitytype: Interface(Some(\"i\")) }] }");
  // Ended without sending anything more, so the channel closes.
  EXPECT_EQ(driver.remaining_reports(), "closed\nconsole ended\n");
  EXPECT_TRUE(driver.ended_cleanly());
  // Without a terminal there is no prompt and no echo: the output holds only the help text and the
  // two error messages.
  EXPECT_EQ(driver.output().rest(), "\n" + std::string(CLI_HELP) + "\n" +
                                        "line: \"\\n\" Position(Alt, \"\\n\")\n"
                                        "line: \"helpx\\n\" Position(CrLf, \"x\\n\")\n");
}

}  // namespace
}  // namespace rift::console
