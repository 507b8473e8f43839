/*
 * Out-of-line members of BoundedFuturesQueue: the constructor puts the finished counter on the
 * heap at zero so that tasks can share it.
 */
#include "rift_extended_structures/bounded_futures_queue.hpp"

#include <fmt/format.h>

namespace rift_extended_structures {

BoundedFuturesQueue::BoundedFuturesQueue(DebugLog log, std::size_t limit, TaskPool& pool)
    : log_(std::move(log)), limit_(limit), pool_(pool), finished_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::string BoundedFuturesQueue::debug_line(std::size_t finished) const {
  // Takes finished as an argument, because the counter can move while the line is built.
  return fmt::format("BoundedFuturesQueue finished {} tasks vs. submitted {}", finished, submitted_);
}

}  // namespace rift_extended_structures
