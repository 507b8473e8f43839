/*
 * Keeps one process-wide record of where descriptors or threads ran out, under one mutex so that
 * any thread may note and query it. Every note adds its node to the set, and only the first note
 * fills the RunningOut.
 */
#include "rift_node/running_out.hpp"

#include <mutex>
#include <set>

#include "rift_foundation/resource_limit.hpp"

namespace rift_node {

namespace {

std::mutex first_mutex;
std::optional<RunningOut> first;
std::set<std::string, std::less<>> nodes_out;

void note(std::string_view node, std::string_view link, std::string limit) {
  std::lock_guard lock(first_mutex);
  if (!node.empty()) nodes_out.emplace(node);
  // Later notes only add their node to the set; the place and limit of the first note never
  // change. An empty node name is never put in the set.
  if (!first) first = RunningOut{std::string(node), std::string(link), std::move(limit)};
}

}  // namespace

void note_descriptors_out(std::string_view node, std::string_view link, int errnum) {
  if (rift_foundation::out_of_descriptors(errnum)) note(node, link, rift_foundation::descriptor_limit_note());
}

void note_threads_out(std::string_view node, std::string_view link) {
  note(node, link, rift_foundation::thread_limit_note());
}

std::optional<RunningOut> first_running_out() {
  std::lock_guard lock(first_mutex);
  return first;
}

bool ran_out(std::string_view node) {
  std::lock_guard lock(first_mutex);
  return nodes_out.contains(node);
}

}  // namespace rift_node
