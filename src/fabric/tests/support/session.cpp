/*
 * Shared waiting and log-reading steps for the fabric tests. poll_until is the one retry loop, and
 * wait_for_links drives it over the nodes' state services. console_dump instead waits on the
 * program's own output, searching only what appeared after its command. log_lines_with and
 * log_tail cut log text at newlines.
 */
#include "support/session.hpp"

#include <thread>

namespace rift_fabric_test {

bool poll_until(const std::function<bool()>& done, Clock::duration patience, Clock::duration interval) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    // done is checked before the deadline. A zero patience therefore still gets one call, and
    // after each sleep done runs once more before the deadline is checked.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

std::vector<std::string> wait_for_links(const Fabric& fabric, Clock::duration patience) {
  std::vector<std::string> problems;
  poll_until(
      [&] {
        // This is reassigned on each poll, so on timeout the caller gets the problems of the last
        // poll.
        problems = link_problems(fabric, read_state_services(fabric, false));
        return problems.empty();
      },
      patience);
  return problems;
}

std::optional<std::vector<DumpBlock>> console_dump(Program& program, const Fabric& fabric, std::string_view enter) {
  // Two blocks per node, as split_dumps is asked for: a 5-node fabric gives 10 blocks.
  const std::size_t blocks = 2 * fabric.nodes.size();
  // Only output after this mark is searched, so a dump printed by an earlier command cannot
  // satisfy the wait.
  const std::size_t mark = program.output().size();
  program.type(std::string("show node * lsdb") + std::string(enter));
  std::vector<std::vector<DumpBlock>> dumps;
  program.wait_output(
      [&](const std::string& out) {
        dumps = split_dumps(std::string_view(out).substr(mark), blocks);
        return !dumps.empty();
      },
      PATIENCE);
  if (dumps.empty()) return std::nullopt;
  // Of the dumps found after the mark, the earliest.
  return dumps.front();
}

std::vector<std::string> log_lines_with(std::string_view log, std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    auto end = log.find('\n', at);
    // A last line without a newline is still checked.
    if (end == std::string_view::npos) end = log.size();
    const auto line = log.substr(at, end - at);
    if (line.find(text) != std::string_view::npos) lines.emplace_back(line);
    // After the final line, at passes the size and the loop ends.
    at = end + 1;
  }
  return lines;
}

std::string log_tail(const Program& program, std::size_t lines) {
  const std::string log = program.log();
  std::size_t at = log.size();
  // Walks back over lines+1 newlines, since the first one found is normally the log's trailing
  // newline. With lines=40 the tail starts at the newline before the last 40 lines, and that
  // newline is kept. With fewer newlines, the whole log is returned.
  for (std::size_t n = 0; n <= lines && at > 0; ++n) {
    const auto nl = log.rfind('\n', at - 1);
    if (nl == std::string::npos) {
      at = 0;
      break;
    }
    at = nl;
  }
  return "\nlast lines of the log:\n" + log.substr(at);
}

}  // namespace rift_fabric_test
