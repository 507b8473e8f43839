#include "rift_node/running_out.hpp"

#include <mutex>

#include "rift_foundation/resource_limit.hpp"

namespace rift_node {

namespace {

std::mutex first_mutex;
std::optional<RunningOut> first;

void note(std::string_view node, std::string_view link, std::string limit) {
  std::lock_guard lock(first_mutex);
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

}  // namespace rift_node
