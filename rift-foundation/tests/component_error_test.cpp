/*
 * Checks the error type shared by components, instantiated with a message type whose content must
 * stay hidden. It covers each variant's display and debug text, the order of the variants and the
 * lookup of names by index, the implicit conversions from lower-level failures, and the widening
 * of a message-less error into any component's error. Texts are compared as whole strings, so any
 * change to their formatting shows up here. Send failures are checked from two sides: the message
 * carried back to the sender must still be retrievable, yet it must never appear in either text.
 */
#include "rift_foundation/component_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace rift_foundation {
namespace {

namespace ce = component_error;
using thrift::CodecError;
using thrift::ProtocolErrorKind;

// A message type whose content must never show in an error's text.
struct SecretMessage {
  // The tests put this content into send failures and then search for it in display texts, which
  // must never contain it.
  std::string payload;
};
using Error = ComponentError<SecretMessage>;

// One row per variant, each with its expected display and debug text. All rows are checked by the
// loop at the end.
TEST(ComponentErrorTest, DisplayAndDebugTextsOfEveryVariant) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
  };
  // Shared by the IOError, RegistrationError and CannotMIORegister rows. Their display is the
  // wrapped error's text unchanged, and their debug text wraps that text in the variant name.
  const IoError in_use = IoError::from_errno(EADDRINUSE);
  const std::string in_use_text = "Address already in use (os error 98)";
  std::vector<Case> cases;
  // NormalExit has no payload, and its display is the word none rather than its name.
  cases.push_back({ce::NormalExit{}, "none", "NormalExit"});
  cases.push_back({ce::IOError{in_use}, in_use_text, "IOError(" + in_use_text + ")"});
  cases.push_back({ce::RegistrationError{in_use}, in_use_text, "RegistrationError(" + in_use_text + ")"});
  cases.push_back({ce::UnixError{{UnixFailure::Kind::Sys, EADDRINUSE}}, "Unix Error Sys(EADDRINUSE)",
                   "UnixError(Sys(EADDRINUSE))"});
  // A Unix failure kind with no errno prints only the kind, so the 0 passed here never shows.
  cases.push_back({ce::UnixError{{UnixFailure::Kind::InvalidPath, 0}}, "Unix Error InvalidPath",
                   "UnixError(InvalidPath)"});
  // Both receive failures come from a factory. Display adds a phrase for each kind, while debug
  // names only the kind.
  cases.push_back({Error::recv(RecvFailure::Empty), "Channel receive error receiving on an empty channel",
                   "ChannelRecvError(Empty)"});
  cases.push_back({Error::recv(RecvFailure::Disconnected), "Channel receive error receiving on a closed channel",
                   "ChannelRecvError(Disconnected)"});
  cases.push_back({ce::AddrParseError{}, "invalid IP address syntax", "AddrParseError"});
  // The message passed here must not reach the display text. The last check in the loop enforces
  // this for every row.
  cases.push_back({Error::disconnected(SecretMessage{"do not print"}), "Send Error Disconnected",
                   "SendError(Disconnected)"});
  // A send failure can carry an I/O error in place of a message. Its text is then the I/O error's
  // text behind the Send Error prefix.
  cases.push_back({ce::SendError<SecretMessage>{IoError::from_errno(EAGAIN)},
                   "Send Error Resource temporarily unavailable (os error 11)",
                   "SendError(Resource temporarily unavailable (os error 11))"});
  cases.push_back({ce::TimerError{}, "TimerError", "TimerError"});
  cases.push_back({ce::CannotMIORegister{in_use}, in_use_text, "CannotMIORegister(" + in_use_text + ")"});
  cases.push_back({ce::StartupError{"no level"}, "no level", "StartupError(\"no level\")"});
  cases.push_back({ce::NoSuchElement{"peer thrift context"}, "peer thrift context",
                   "NoSuchElement(\"peer thrift context\")"});
  // An empty payload still prints: display is empty, and debug shows the empty quotes.
  cases.push_back({ce::Timeout{""}, "", "Timeout(\"\")"});
  cases.push_back({ce::ElementAlreadyExists{"peer S80000000"}, "peer S80000000",
                   "ElementAlreadyExists(\"peer S80000000\")"});
  // A codec error converts implicitly into the ThriftError variant. Display shows only the kind's
  // text, while debug adds the detail after a colon.
  cases.push_back({CodecError::protocol(ProtocolErrorKind::InvalidData, "x"), "bad data", "ThriftError(bad data: x)"});
  cases.push_back({ce::FSMError{"LIE", "no transition"}, "FSM LIE Error: no transition",
                   "FSMError(\"LIE\", \"no transition\")"});
  // Addresses print as given and without quotes, so the IPv6 form keeps its brackets.
  cases.push_back({ce::CannotBindAddress{{"127.0.0.1:6949"}}, "127.0.0.1:6949", "CannotBindAddress(127.0.0.1:6949)"});
  cases.push_back({ce::CannotBindAddress{{"[::1]:6950"}}, "[::1]:6950", "CannotBindAddress([::1]:6950)"});
  cases.push_back({ce::AllocationError{}, "Cannot allocate", "AllocationError"});
  cases.push_back({ce::ElementTypeMismatched{}, "TIE type mismatch", "ElementTypeMismatched"});
  cases.push_back({ce::UndefinedLevel{}, "Undefined Level", "UndefinedLevel"});
  cases.push_back({ce::RedisError{"connection refused"}, "REDIS Error: connection refused",
                   "RedisError(\"connection refused\")"});
  cases.push_back({ce::LockError{}, "cannot lock", "LockError"});

  // The trace names a failing row by its debug text, because rows share no other key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // This check runs for every row, but only the Disconnected send row carries the text it
    // searches for.
    EXPECT_EQ(c.error.display().find("do not print"), std::string::npos);
  }
}

// The table of names by index must follow the variant's declaration order. Names are looked up by
// position, so inserting or reordering a variant breaks this list.
TEST(ComponentErrorTest, VariantsInDeclarationOrder) {
  const std::vector<std::string> names = {
      "NormalExit",      "IOError",          "RegistrationError", "UnixError",       "ChannelRecvError",
      "AddrParseError",  "SendError",        "TimerError",        "CannotMIORegister", "StartupError",
      "NoSuchElement",   "Timeout",          "ElementAlreadyExists", "ThriftError",   "FSMError",
      "CannotBindAddress", "AllocationError", "ElementTypeMismatched", "UndefinedLevel", "RedisError",
      "LockError"};
  // Asserting the count first keeps the loop from indexing past the end of either the names or the
  // variant.
  ASSERT_EQ(std::variant_size_v<Error::Variant>, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(component_error_name(i), names[i]);
  // kind() must agree with the named enumerators at both ends of the list.
  EXPECT_EQ(Error(ce::LockError{}).kind(), Error::LockError);
  EXPECT_EQ(Error(ce::NormalExit{}).kind(), Error::NormalExit);
}

TEST(ComponentErrorTest, ConversionsPassFailuresUpwardUnchanged) {
  // An IoError converts implicitly into the IOError variant and keeps the same errno value.
  Error io = IoError::from_errno(ECONNREFUSED);
  ASSERT_EQ(io.kind(), Error::IOError);
  EXPECT_EQ(io.get<ce::IOError>()->error, IoError::from_errno(ECONNREFUSED));

  // A protocol codec error converts into ThriftError and stays equal to the original, message
  // included.
  auto codec = CodecError::protocol(ProtocolErrorKind::InvalidData, "cannot convert enum constant 9 to TIETypeType");
  Error thrift_error = codec;
  ASSERT_EQ(thrift_error.kind(), Error::ThriftError);
  EXPECT_EQ(thrift_error.get<ce::ThriftError>()->error, codec);

  // The undelivered message comes back to the sender.
  Error send = Error::disconnected(SecretMessage{"kept"});
  // get returns a pointer, which is null when a different variant is held. The ASSERT stops the
  // test before that pointer is dereferenced.
  auto* failure = send.get<ce::SendError<SecretMessage>>();
  ASSERT_NE(failure, nullptr);
  // The message inside a Disconnected failure is still intact after the conversion into the
  // component error.
  EXPECT_EQ(std::get<ce::Disconnected<SecretMessage>>(failure->failure).message.payload, "kept");
}

// A ComponentError with no message type converts into the SecretMessage instantiation and keeps
// both its variant and its text.
TEST(ComponentErrorTest, AMessageLessErrorBecomesAnyComponentsErrorUnchanged) {
  struct Case {
    ComponentError<> from;
    std::string debug;
  };
  // The last row shows that a message-less disconnected send reports an errno-based broken-pipe
  // error, not the word Disconnected.
  const std::vector<Case> cases = {
      {ce::ElementTypeMismatched{}, "ElementTypeMismatched"},
      {ce::NoSuchElement{"no entry"}, "NoSuchElement(\"no entry\")"},
      {IoError::from_errno(EADDRINUSE), "IOError(Address already in use (os error 98))"},
      {ce::SendError<NoMessage>{IoError::from_errno(EAGAIN)}, "SendError(Resource temporarily unavailable (os error 11))"},
      {ComponentError<>::disconnected(NoMessage{}), "SendError(Broken pipe (os error 32))"},
  };
  for (const auto& c : cases) {
    const Error converted = c.from;
    EXPECT_EQ(converted.debug(), c.debug);
    // The kinds are compared as numbers because each instantiation has its own kind type.
    EXPECT_EQ(static_cast<std::size_t>(converted.kind()), static_cast<std::size_t>(c.from.kind()));
  }
}

// without_message drops the carried message to give a plain ComponentError, while failure_text
// still describes the cause.
TEST(ComponentErrorTest, ASendFailureLosesItsMessageButNotItsCause) {
  struct Case {
    ce::SendError<SecretMessage> failure;
    std::string debug;
    std::string text;
  };
  // For Disconnected, both debug and failure_text print only the kind name and never the payload.
  const std::vector<Case> cases = {
      {{IoError::from_errno(EAGAIN)}, "SendError(Resource temporarily unavailable (os error 11))",
       "Resource temporarily unavailable (os error 11)"},
      {{ce::Disconnected<SecretMessage>{{"never shown"}}}, "SendError(Disconnected)", "Disconnected"},
  };
  for (const auto& c : cases) {
    const ComponentError<> reported = ce::without_message(c.failure);
    EXPECT_EQ(reported.kind(), ComponentError<>::SendError);
    EXPECT_EQ(reported.debug(), c.debug);
    EXPECT_EQ(ce::failure_text(c.failure), c.text);
  }
}

}  // namespace
}  // namespace rift_foundation
