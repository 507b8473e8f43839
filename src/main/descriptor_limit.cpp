/*
 * Raises the soft RLIMIT_NOFILE limit to the hard limit, turning a failing getrlimit or setrlimit
 * into an IoError from errno.
 */
#include "main/descriptor_limit.hpp"

#include <cerrno>

namespace rift::main {

using rift_foundation::err;
using rift_foundation::IoError;

rift_foundation::Result<rlim_t, IoError> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return err(IoError::from_errno(errno));
  // Already at the ceiling, so setrlimit is not called.
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return err(IoError::from_errno(errno));
  return limit.rlim_cur;
}

}  // namespace rift::main
