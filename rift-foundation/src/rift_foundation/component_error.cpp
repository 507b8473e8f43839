/*
 * Produces the ComponentError text that does not depend on the message type M: display and debug
 * text for every variant except SendError, chosen by variant index. The template members pass in
 * the index and a pointer to the active alternative, taken from std::visit. text_of and io_of cast
 * that pointer back to the alternatives that share a string field or an IoError field. The names
 * table and every switch follow the variant's declaration order, so each must change with it.
 */
#include "rift_foundation/component_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace rift_foundation {

namespace ce = component_error;

std::string IoError::to_string() const {
  // A nonzero errnum wins over message; from_errno leaves message empty, and other sets errnum to
  // 0.
  if (errnum != 0) return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
  return message;
}

std::string UnixFailure::to_string() const {
  switch (kind) {
    case Kind::Sys: {
      // strerrorname_np gives the symbolic name, or null for an unknown value, in which case the
      // number is printed instead.
      const char* name = strerrorname_np(errnum);
      return fmt::format("Sys({})", name ? name : std::to_string(errnum));
    }
    case Kind::InvalidPath: return "InvalidPath";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::UnsupportedOperation: return "UnsupportedOperation";
  }
  // This line is reached only for a Kind outside the four enumerators, since every case returns.
  return "UnsupportedOperation";
}

std::string_view component_error_name(std::size_t index) {
  static constexpr std::string_view names[] = {
      "NormalExit",   "IOError",           "RegistrationError", "UnixError",     "ChannelRecvError",
      "AddrParseError", "SendError",       "TimerError",        "CannotMIORegister", "StartupError",
      "NoSuchElement", "Timeout",          "ElementAlreadyExists", "ThriftError", "FSMError",
      "CannotBindAddress", "AllocationError", "ElementTypeMismatched", "UndefinedLevel", "RedisError",
      "LockError"};
  // Any index past the last name, 20, gives "?".
  return index < std::size(names) ? names[index] : std::string_view("?");
}

namespace {
// The default serves index 19, RedisError, which is the only other index passed here.
const std::string& text_of(std::size_t index, const void* p) {
  switch (index) {
    case 9: return static_cast<const ce::StartupError*>(p)->text;
    case 10: return static_cast<const ce::NoSuchElement*>(p)->text;
    case 11: return static_cast<const ce::Timeout*>(p)->text;
    case 12: return static_cast<const ce::ElementAlreadyExists*>(p)->text;
    default: return static_cast<const ce::RedisError*>(p)->text;
  }
}
// The default serves index 8, CannotMIORegister.
const IoError& io_of(std::size_t index, const void* p) {
  switch (index) {
    case 1: return static_cast<const ce::IOError*>(p)->error;
    case 2: return static_cast<const ce::RegistrationError*>(p)->error;
    default: return static_cast<const ce::CannotMIORegister*>(p)->error;
  }
}
// Uses fmt's debug format: the string in double quotes, with special characters escaped.
std::string quoted(const std::string& s) { return fmt::format("{:?}", s); }
}  // namespace

// The payload pointer points at the variant alternative of the given index;
// SendError is handled by the template, which knows M.
std::string component_error_display_common(std::size_t index, const void* p) {
  switch (index) {
    case 0: return "none";
    // These variants show the IoError text alone, without the variant name.
    case 1: case 2: case 8: return io_of(index, p).to_string();
    case 3: return "Unix Error " + static_cast<const ce::UnixError*>(p)->failure.to_string();
    case 4:
      return static_cast<const ce::ChannelRecvError*>(p)->failure == RecvFailure::Empty
                 ? "Channel receive error receiving on an empty channel"
                 : "Channel receive error receiving on a closed channel";
    case 5: return "invalid IP address syntax";
    case 7: return "TimerError";
    case 9: case 10: case 11: case 12: return text_of(index, p);
    case 13: return std::string(static_cast<const ce::ThriftError*>(p)->error.display());
    case 14: {
      auto* f = static_cast<const ce::FSMError*>(p);
      return fmt::format("FSM {} Error: {}", f->machine, f->failure);
    }
    case 15: return static_cast<const ce::CannotBindAddress*>(p)->address.text;
    case 16: return "Cannot allocate";
    case 17: return "TIE type mismatch";
    case 18: return "Undefined Level";
    case 19: return "REDIS Error: " + static_cast<const ce::RedisError*>(p)->text;
    case 20: return "cannot lock";
  }
  // Index 6, and any index past 20, give empty text; display() answers SendError before calling
  // here.
  return {};
}

std::string component_error_debug_common(std::size_t index, const void* p) {
  std::string name(component_error_name(index));
  switch (index) {
    case 1: case 2: case 8: return fmt::format("{}({})", name, io_of(index, p).to_string());
    case 3: return fmt::format("{}({})", name, static_cast<const ce::UnixError*>(p)->failure.to_string());
    case 4:
      return fmt::format("{}({})", name,
                         static_cast<const ce::ChannelRecvError*>(p)->failure == RecvFailure::Empty ? "Empty"
                                                                                                   : "Disconnected");
    // For example, a StartupError with text abc gives StartupError("abc").
    case 9: case 10: case 11: case 12: case 19: return fmt::format("{}({})", name, quoted(text_of(index, p)));
    case 13: return fmt::format("{}({})", name, static_cast<const ce::ThriftError*>(p)->error.describe());
    case 14: {
      auto* f = static_cast<const ce::FSMError*>(p);
      return fmt::format("{}({}, {})", name, quoted(f->machine), quoted(f->failure));
    }
    // The address is shown unquoted, unlike the string payloads above.
    case 15: return fmt::format("{}({})", name, static_cast<const ce::CannotBindAddress*>(p)->address.text);
    // Variants without a payload, and index 6, print their name alone.
    default: return name;
  }
}

}  // namespace rift_foundation
