// Running out of descriptors or threads: the note that names the process's
// limit a refused creation met, so that the one line reporting the refusal
// tells the user what to raise.
#pragma once

#include <string>

#include "rift_foundation/component_error.hpp"

namespace rift_foundation {

// Whether errnum says the process or the system has no descriptor left
// (EMFILE, ENFILE).
bool out_of_descriptors(int errnum);

// "open file limit (RLIMIT_NOFILE): soft 256, hard 256".
std::string descriptor_limit_note();

// "thread limit (RLIMIT_NPROC): soft 1024, hard 1024; kernel.threads-max 95000".
std::string thread_limit_note();

// The text, followed by "; " and the descriptor limit note when errnum says
// the process ran out of descriptors.
std::string with_limit_note(std::string text, int errnum);

// The operating system's error number a failure carries; 0 when it carries none.
template <class M>
int error_number(const ComponentError<M>& e) {
  namespace ce = component_error;
  if (const auto* f = e.template get<ce::IOError>()) return f->error.errnum;
  if (const auto* f = e.template get<ce::RegistrationError>()) return f->error.errnum;
  if (const auto* f = e.template get<ce::CannotMIORegister>()) return f->error.errnum;
  if (const auto* f = e.template get<ce::UnixError>())
    return f->failure.kind == UnixFailure::Kind::Sys ? f->failure.errnum : 0;
  if (const auto* f = e.template get<ce::SendError<M>>()) {
    if (const auto* io = std::get_if<IoError>(&f->failure)) return io->errnum;
  }
  return 0;
}

}  // namespace rift_foundation
