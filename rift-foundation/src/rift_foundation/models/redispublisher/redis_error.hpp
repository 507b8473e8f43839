// The error of every Redis operation: what went wrong (kind), a description
// and an optional detail. The printed form is the description directly
// followed by the detail, so descriptions that take a detail end in a space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rift_foundation/result.hpp"

namespace rift_foundation::models::redispublisher {

class RedisError {
 public:
  enum class Kind : uint8_t {
    Io,           // connection, time-out or broken context
    Response,     // the server answered with an error
    ExecAbort,    // a transaction the server did not run
    Type,         // a reply or a stored value that does not convert
    InvalidUrl,   // a URL this client does not accept
    Auth,         // AUTH was refused
    Down,         // a broken connection waiting to be opened again
  };

  RedisError(Kind kind, std::string description, std::optional<std::string> detail = std::nullopt)
      : kind_(kind), description_(std::move(description)), detail_(std::move(detail)) {}

  static RedisError io(std::string description, std::optional<std::string> detail = std::nullopt) {
    return {Kind::Io, std::move(description), std::move(detail)};
  }
  static RedisError response(std::string description, std::optional<std::string> detail = std::nullopt) {
    return {Kind::Response, std::move(description), std::move(detail)};
  }
  static RedisError exec_abort(std::string description, std::optional<std::string> detail = std::nullopt) {
    return {Kind::ExecAbort, std::move(description), std::move(detail)};
  }
  static RedisError type(std::string description, std::optional<std::string> detail = std::nullopt) {
    return {Kind::Type, std::move(description), std::move(detail)};
  }
  static RedisError down(std::string description) { return {Kind::Down, std::move(description)}; }
  static RedisError invalid_url(std::string description) { return {Kind::InvalidUrl, std::move(description)}; }

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const std::optional<std::string>& detail() const { return detail_; }

  std::string display() const { return detail_ ? description_ + *detail_ : description_; }

  friend bool operator==(const RedisError&, const RedisError&) = default;

 private:
  Kind kind_;
  std::string description_;
  std::optional<std::string> detail_;
};

template <class T>
using RedisResult = Result<T, RedisError>;

}  // namespace rift_foundation::models::redispublisher
