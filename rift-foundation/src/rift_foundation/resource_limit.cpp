/*
 * Builds one-line notes that name the descriptor or thread limits a refused creation met, read
 * with getrlimit and, for threads, from the kernel's threads-max file.
 */
#include "rift_foundation/resource_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

namespace rift_foundation {

namespace {

std::string limit_value(rlim_t value) {
  // RLIM_INFINITY prints as "unlimited" instead of as its raw number.
  return value == RLIM_INFINITY ? std::string("unlimited") : fmt::format("{}", value);
}

std::string rlimit_note(int resource, const char* name, const char* what) {
  rlimit limit{};
  // If getrlimit fails, the note says the limit is unknown rather than failing itself.
  if (::getrlimit(resource, &limit) != 0) return fmt::format("{} limit ({}) unknown", what, name);
  return fmt::format("{} limit ({}): soft {}, hard {}", what, name, limit_value(limit.rlim_cur),
                     limit_value(limit.rlim_max));
}

}  // namespace

bool out_of_descriptors(int errnum) { return errnum == EMFILE || errnum == ENFILE; }

std::string descriptor_limit_note() { return rlimit_note(RLIMIT_NOFILE, "RLIMIT_NOFILE", "open file"); }

std::string thread_limit_note() {
  std::string note = rlimit_note(RLIMIT_NPROC, "RLIMIT_NPROC", "thread");
  std::ifstream threads_max("/proc/sys/kernel/threads-max");
  // When the file is missing or holds no number, the kernel part is left off and only the rlimit
  // note is returned.
  if (unsigned long long value = 0; threads_max >> value) note += fmt::format("; kernel.threads-max {}", value);
  return note;
}

std::string with_limit_note(std::string text, int errnum) {
  if (!out_of_descriptors(errnum)) return text;
  return text + "; " + descriptor_limit_note();
}

}  // namespace rift_foundation
