// The call-and-reply shape that both Thrift services of a node share: a
// call is read whole (header, then the named method's argument record) or
// not at all, and every handler result becomes a Reply with the method's
// result record or an Exception with the application error.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "rift_foundation/models/services.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/thrift/protocol.hpp"
#include "rift_foundation/thrift_server.hpp"

namespace rift_node::service_calls {

using rift_foundation::thrift_server::ApplicationException;

template <class T>
using HandlerResult = rift_foundation::Result<T, ApplicationException>;

namespace detail {

template <std::size_t I, class Args>
bool read_args_at(rift_foundation::thrift::InputProtocol& in, Args& args, std::size_t index) {
  if constexpr (I < std::variant_size_v<Args>) {
    if (I == index) return rift_foundation::models::services::read_from_in_protocol(in, args.template emplace<I>());
    return read_args_at<I + 1>(in, args, index);
  } else {
    return false;
  }
}

}  // namespace detail

// Reads one call. `Args` is a variant of std::monostate followed by the
// argument records of `methods`, in the same order. A name that is none of
// `methods` (compared whole) fails with "unknown method " and the name,
// without reading further.
template <class Args, std::size_t N>
rift_foundation::Result<void, rift_foundation::thrift::CodecError> read_call(
    rift_foundation::thrift_server::StreamInputProtocol& in, const std::array<std::string_view, N>& methods,
    rift_foundation::thrift_server::MessageHeader& call, Args& args) {
  static_assert(std::variant_size_v<Args> == N + 1);
  bool known = false;
  auto read = in.read_message([&](rift_foundation::thrift::InputProtocol& p) {
    if (!rift_foundation::thrift_server::read_message_begin(p, call)) return false;
    const auto method = std::find(methods.begin(), methods.end(), call.name);
    known = method != methods.end();
    return !known || detail::read_args_at<1>(p, args, static_cast<std::size_t>(method - methods.begin()) + 1);
  });
  if (!read.ok()) return read;
  if (!known)
    return rift_foundation::err(rift_foundation::thrift::CodecError::protocol(
        rift_foundation::thrift::ProtocolErrorKind::Unknown, "unknown method " + call.name));
  return {};
}

// Appends the reply to `call` to the output buffer; the caller flushes.
template <class V>
void write_reply(rift_foundation::thrift_server::StreamOutputProtocol& out,
                 const rift_foundation::thrift_server::MessageHeader& call, HandlerResult<V> result) {
  using rift_foundation::thrift_server::MessageType;
  out.write_message([&](rift_foundation::thrift::OutputProtocol& o) {
    if (result.ok()) {
      rift_foundation::thrift_server::write_message_begin(o, call.name, MessageType::Reply, call.seqid);
      rift_foundation::models::services::write_to_out_protocol(
          o, rift_foundation::models::services::MethodResult<V>{std::move(result).value()});
    } else {
      rift_foundation::thrift_server::write_message_begin(o, call.name, MessageType::Exception, call.seqid);
      rift_foundation::thrift_server::write_application_exception(o, result.error());
    }
  });
}

}  // namespace rift_node::service_calls
