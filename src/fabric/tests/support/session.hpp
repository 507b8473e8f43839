// Steps the program-level tests share: waiting for an outcome against a
// generous deadline, asking the console for a dump, reading the log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fabric.hpp"
#include "support/fabric_view.hpp"
#include "support/program.hpp"

namespace rift_fabric_test {

// Sanitizer builds run the whole fabric several times slower; every wait is
// for an outcome, so a long one costs nothing when things go right.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr auto PATIENCE = std::chrono::seconds(240);
#else
inline constexpr auto PATIENCE = std::chrono::seconds(90);
#endif

// Calls `done` every `interval` until it holds or `patience` has passed.
bool poll_until(const std::function<bool()>& done, Clock::duration patience,
                Clock::duration interval = std::chrono::milliseconds(200));

// Polls every node's state service until every link of the file is up with
// its neighbour; the problems of the last poll (empty on success).
std::vector<std::string> wait_for_links(const Fabric& fabric, Clock::duration patience);

// Types "show node * lsdb" (with `enter`) and waits for the dump, one block
// per node and direction; nothing when it does not come.
std::optional<std::vector<DumpBlock>> console_dump(Program& program, const Fabric& fabric,
                                                   std::string_view enter = "\n");

// The log lines holding `text`.
std::vector<std::string> log_lines_with(std::string_view log, std::string_view text);
// The last lines of the log, for failure messages.
std::string log_tail(const Program& program, std::size_t lines = 40);

}  // namespace rift_fabric_test
