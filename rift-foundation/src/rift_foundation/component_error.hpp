// ComponentError: the one error enumeration that every thread of a node ends
// with and every channel operation reports. It is parameterised by the
// message type M of the channel whose send failed; only SendError carries M.
#pragma once

#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include "rift_foundation/thrift/protocol.hpp"

namespace rift_foundation {

// An I/O error of the platform: an errno value, or a message of its own.
struct IoError {
  int errnum = 0;
  std::string message;

  static IoError from_errno(int e) { return IoError{e, {}}; }
  static IoError other(std::string m) { return IoError{0, std::move(m)}; }
  // "Address already in use (os error 98)" or the message.
  std::string to_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// A failed operating-system call.
struct UnixFailure {
  enum class Kind : uint8_t { Sys, InvalidPath, InvalidUtf8, UnsupportedOperation };
  Kind kind = Kind::Sys;
  int errnum = 0;
  // Sys(EADDRINUSE), InvalidPath, InvalidUtf8 or UnsupportedOperation.
  std::string to_string() const;
  friend bool operator==(const UnixFailure&, const UnixFailure&) = default;
};

enum class RecvFailure : uint8_t { Empty, Disconnected };

// A socket address, kept printable: a.b.c.d:port or [address]:port.
struct SocketAddressText {
  std::string text;
  friend bool operator==(const SocketAddressText&, const SocketAddressText&) = default;
};

namespace component_error {
struct NormalExit {};
struct IOError { IoError error; };
struct RegistrationError { IoError error; };
struct UnixError { UnixFailure failure; };
struct ChannelRecvError { RecvFailure failure; };
struct AddrParseError {};
// The receiving end is gone; the undelivered message comes back.
template <class M>
struct Disconnected { M message; };
template <class M>
struct SendError { std::variant<IoError, Disconnected<M>> failure; };
struct TimerError {};
struct CannotMIORegister { IoError error; };
struct StartupError { std::string text; };
struct NoSuchElement { std::string text; };
struct Timeout { std::string text; };
struct ElementAlreadyExists { std::string text; };
struct ThriftError { thrift::CodecError error; };
struct FSMError { std::string machine; std::string failure; };
struct CannotBindAddress { SocketAddressText address; };
struct AllocationError {};
struct ElementTypeMismatched {};
struct UndefinedLevel {};
struct RedisError { std::string text; };
struct LockError {};
}  // namespace component_error

struct NoMessage {
  friend bool operator==(const NoMessage&, const NoMessage&) = default;
};

template <class M = NoMessage>
class ComponentError {
 public:
  using Variant = std::variant<component_error::NormalExit, component_error::IOError,
                               component_error::RegistrationError, component_error::UnixError,
                               component_error::ChannelRecvError, component_error::AddrParseError,
                               component_error::SendError<M>, component_error::TimerError,
                               component_error::CannotMIORegister, component_error::StartupError,
                               component_error::NoSuchElement, component_error::Timeout,
                               component_error::ElementAlreadyExists, component_error::ThriftError,
                               component_error::FSMError, component_error::CannotBindAddress,
                               component_error::AllocationError, component_error::ElementTypeMismatched,
                               component_error::UndefinedLevel, component_error::RedisError,
                               component_error::LockError>;

  enum Kind : std::size_t {
    NormalExit,
    IOError,
    RegistrationError,
    UnixError,
    ChannelRecvError,
    AddrParseError,
    SendError,
    TimerError,
    CannotMIORegister,
    StartupError,
    NoSuchElement,
    Timeout,
    ElementAlreadyExists,
    ThriftError,
    FSMError,
    CannotBindAddress,
    AllocationError,
    ElementTypeMismatched,
    UndefinedLevel,
    RedisError,
    LockError,
  };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ComponentError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant payload
  // Conversions that pass failures upward unchanged.
  ComponentError(IoError e) : v_(component_error::IOError{std::move(e)}) {}             // NOLINT
  ComponentError(thrift::CodecError e) : v_(component_error::ThriftError{std::move(e)}) {}  // NOLINT
  // What a check that sends nothing reports (ComponentError<>) passes up
  // unchanged into any component's error. A message-less disconnection has
  // no message to hand back and becomes a broken-pipe send failure.
  template <class N>
    requires(std::is_same_v<N, NoMessage> && !std::is_same_v<M, NoMessage>)
  ComponentError(ComponentError<N> other)  // NOLINT: implicit by design
      : v_(std::visit(
            [](auto&& p) -> Variant {
              using P = std::decay_t<decltype(p)>;
              if constexpr (std::is_same_v<P, component_error::SendError<NoMessage>>) {
                if (auto* io = std::get_if<IoError>(&p.failure)) return component_error::SendError<M>{*io};
                return component_error::SendError<M>{IoError::from_errno(EPIPE)};
              } else {
                return std::move(p);
              }
            },
            std::move(other.variant()))) {}

  static ComponentError recv(RecvFailure f) { return component_error::ChannelRecvError{f}; }
  static ComponentError disconnected(M message) {
    return component_error::SendError<M>{component_error::Disconnected<M>{std::move(message)}};
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }

  // The text logs and the node's exit report show.
  std::string display() const;
  // The structural form: variant name and payload.
  std::string debug() const;

 private:
  Variant v_;
};

// Variant names in declaration order.
std::string_view component_error_name(std::size_t index);
std::string component_error_display_common(std::size_t index, const void* payload);
std::string component_error_debug_common(std::size_t index, const void* payload);

template <class M>
std::string ComponentError<M>::display() const {
  if (auto* s = std::get_if<component_error::SendError<M>>(&v_)) {
    if (auto* io = std::get_if<IoError>(&s->failure)) return "Send Error " + io->to_string();
    return "Send Error Disconnected";
  }
  return std::visit([this](const auto& p) { return component_error_display_common(v_.index(), &p); }, v_);
}

template <class M>
std::string ComponentError<M>::debug() const {
  if (auto* s = std::get_if<component_error::SendError<M>>(&v_)) {
    if (auto* io = std::get_if<IoError>(&s->failure)) return "SendError(" + io->to_string() + ")";
    return "SendError(Disconnected)";
  }
  return std::visit([this](const auto& p) { return component_error_debug_common(v_.index(), &p); }, v_);
}

namespace component_error {

// A send failure without the message it hands back, as a component reports it.
template <class M>
ComponentError<> without_message(const SendError<M>& e) {
  if (const auto* io = std::get_if<IoError>(&e.failure)) return SendError<NoMessage>{*io};
  return SendError<NoMessage>{Disconnected<NoMessage>{}};
}

// The failure of a send as logs show it: the system error, or "Disconnected".
template <class M>
std::string failure_text(const SendError<M>& e) {
  if (const auto* io = std::get_if<IoError>(&e.failure)) return io->to_string();
  return "Disconnected";
}

}  // namespace component_error

}  // namespace rift_foundation
