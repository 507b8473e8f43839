// The serving frame of the node's Thrift services: TCP sockets on loopback,
// the Thrift message layer (strict binary message headers and application
// exceptions) over the codec's record readers and writers, and the server
// that turns each accepted connection into a task on the process's task pool
// with a bound on the connections a service has outstanding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rift_extended_structures/bounded_futures_queue.hpp"
#include "rift_extended_structures/task_pool.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/net.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/owned_fd.hpp"
#include "rift_foundation/thrift/packet_buffer.hpp"
#include "rift_foundation/thrift/protocol.hpp"

namespace rift_foundation::thrift_server {

using Duration = std::chrono::milliseconds;

// The read (and send) time-out of every served connection.
inline constexpr Duration THRIFT_SERVER_TIMEOUT{1000};
// Bytes each direction of a connection is buffered with.
inline constexpr std::size_t BUFFER_SIZE = 4096;
// A request larger than this is unreadable: the largest argument of any
// method is a set of system identifiers, far below it.
inline constexpr std::size_t MAX_REQUEST_BYTES = std::size_t{1} << 20;

// ---- sockets -----------------------------------------------------------

// A connected TCP stream; closed when dropped.
class TcpStream {
 public:
  explicit TcpStream(runtime::OwnedFd fd) : fd_(std::move(fd)) {}
  static Result<TcpStream, IoError> connect(net::SocketAddrV4 address);

  // None: reads (or sends) wait for ever.
  Result<void, IoError> set_read_timeout(std::optional<Duration> timeout) const;
  Result<void, IoError> set_write_timeout(std::optional<Duration> timeout) const;
  Result<void, IoError> set_nonblocking(bool nonblocking) const;
  Result<TcpStream, IoError> try_clone() const;
  // Closes both directions at once; the descriptor stays open.
  void shutdown() const;

  int fd() const { return fd_.get(); }
  int poll_fd() const { return fd_.get(); }

 private:
  runtime::OwnedFd fd_;
};

// A listening TCP socket; closed when dropped. Registrable on a Poll.
class TcpListener {
 public:
  // Binds with address reuse and listens with the default backlog.
  static Result<TcpListener, IoError> bind(net::SocketAddrV4 address);
  Result<TcpStream, IoError> accept() const;
  Result<net::SocketAddrV4, IoError> local_addr() const;
  Result<void, IoError> set_nonblocking(bool nonblocking) const;
  Result<TcpListener, IoError> try_clone() const;

  int fd() const { return fd_.get(); }
  int poll_fd() const { return fd_.get(); }

 private:
  explicit TcpListener(runtime::OwnedFd fd) : fd_(std::move(fd)) {}
  runtime::OwnedFd fd_;
};

// ---- the message layer -------------------------------------------------

// The message types of the protocol; a received header may carry any other
// value, which the services ignore.
enum class MessageType : uint8_t { Call = 1, Reply = 2, Exception = 3, Oneway = 4 };

struct MessageHeader {
  std::string name;
  MessageType type = MessageType::Call;
  int32_t seqid = 0;
};

// Reads a strict (versioned) message header; a header without the version
// is refused as a bad version.
bool read_message_begin(thrift::InputProtocol& in, MessageHeader& header);
void write_message_begin(thrift::OutputProtocol& out, std::string_view name, MessageType type, int32_t seqid);

// The exception a service answers a call with instead of its result.
struct ApplicationException {
  enum class Kind : int32_t {
    Unknown = 0,
    UnknownMethod = 1,
    InvalidMessageType = 2,
    WrongMethodName = 3,
    BadSequenceId = 4,
    MissingResult = 5,
    InternalError = 6,
    ProtocolError = 7,
  };
  std::string message;
  Kind kind = Kind::Unknown;
  friend bool operator==(const ApplicationException&, const ApplicationException&) = default;
};

// Field 1 the message, field 2 the type.
void write_application_exception(thrift::OutputProtocol& out, const ApplicationException& e);

// The shared byte channel of a connection: the duplicate of the stream.
using Channel = std::shared_ptr<TcpStream>;

// Reads whole messages from a connection. A message is decoded from the
// bytes received so far; while the decoder runs out of data, up to
// BUFFER_SIZE more bytes are received and decoding starts again, so a
// reader never reserves memory for a length it has not received. A request
// that would exceed MAX_REQUEST_BYTES fails as too long.
class StreamInputProtocol {
 public:
  explicit StreamInputProtocol(Channel channel) : channel_(std::move(channel)) {}

  // `decode(in)` reads one message from the span protocol `in` and returns
  // false on failure (leaving it in `in`); it must start afresh each call.
  template <class Decode>
  Result<void, thrift::CodecError> read_message(Decode&& decode) {
    std::size_t attempted = 0;
    bool short_read = false;
    for (;;) {
      // Decoding again after every full chunk would make a large request
      // cost the square of its size: retry when the sender paused or the
      // pending bytes doubled.
      if (!pending_.empty() && (short_read || pending_.size() >= 2 * attempted)) {
        thrift::InputProtocol in(pending_);
        if (decode(in)) {
          pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(in.remaining()));
          return {};
        }
        if (!ran_out_of_data(in)) return err(in.take_error());
        attempted = pending_.size();
      }
      auto got = receive();
      if (!got.ok()) return err(std::move(got).error());
      short_read = *got < BUFFER_SIZE;
    }
  }

 private:
  static bool ran_out_of_data(const thrift::InputProtocol& in) {
    return in.error().is_transport() && in.error().transport_kind() == thrift::TransportErrorKind::EndOfFile;
  }
  // Appends what one receive gives (at most BUFFER_SIZE bytes).
  Result<std::size_t, thrift::CodecError> receive();

  Channel channel_;
  std::vector<uint8_t> pending_;
};

// Writes replies to a connection; flush() sends what is buffered.
class StreamOutputProtocol {
 public:
  explicit StreamOutputProtocol(Channel channel)
      : channel_(std::move(channel)), buffer_(thrift::PacketBuffer::with_capacity(BUFFER_SIZE)) {}

  // `encode(out)` appends one message to the buffer.
  template <class Encode>
  void write_message(Encode&& encode) {
    thrift::OutputProtocol out(buffer_);
    encode(out);
  }
  Result<void, thrift::CodecError> flush();

 private:
  Channel channel_;
  thrift::PacketBuffer buffer_;
};

// The two protocols of one connection, over one duplicate of its stream.
struct Protocols {
  StreamInputProtocol input;
  StreamOutputProtocol output;
};
Result<Protocols, IoError> make_protocols(const TcpStream& stream);

// The service-specific handler of one connection's messages: each call
// reads one message and writes (and flushes) its reply, if any.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual Result<void, thrift::CodecError> process(StreamInputProtocol& in, StreamOutputProtocol& out) = 0;
};

// ---- the server --------------------------------------------------------

// Turns accepted connections of one service into tasks on a task pool, at
// most `max_pending` of them accepted and unfinished. A serializing server
// serves its connections one at a time in the order scheduled: a
// connection waits its turn in the server's queue, not on a worker, and is
// handed to the pool when the one before it has ended.
class ThriftServer {
 public:
  ThriftServer(runtime::Logger logger, std::size_t max_pending, std::optional<Duration> read_timeout, bool serialize,
               rift_extended_structures::TaskPool& pool = rift_extended_structures::TaskPool::global());
  ThriftServer(const ThriftServer&) = delete;
  ThriftServer& operator=(const ThriftServer&) = delete;

  // Called on the owner's thread for each accepted connection; returns at
  // once. Refused ("too many pending connections"): the connection is
  // closed without a byte sent.
  Result<void, IoError> schedule_request(uint64_t id, TcpStream stream, std::unique_ptr<Processor> processor);
  // Whether connections are served one at a time.
  bool serializes() const { return serial_ != nullptr; }

  // Serves one connection until the processor fails, and returns that failure.
  static thrift::CodecError serve_connection(uint64_t id, const TcpStream& stream,
                                             std::optional<Duration> read_timeout, Processor& processor,
                                             const runtime::Logger& logger);

 private:
  struct Task {
    uint64_t id;
    TcpStream stream;
    std::optional<Duration> read_timeout;
    std::unique_ptr<Processor> processor;
    runtime::Logger logger;
  };
  // The turn-taking of a serializing server, shared with its tasks.
  struct Serial {
    explicit Serial(rift_extended_structures::TaskPool& p) : pool(p) {}
    rift_extended_structures::TaskPool& pool;
    std::mutex mutex;
    std::deque<std::shared_ptr<Task>> waiting;
    std::size_t outstanding = 0;  // waiting or being served
    bool busy = false;
  };

  static void run(const std::shared_ptr<Task>& task);
  static void run_in_turn(std::shared_ptr<Task> task, const std::shared_ptr<Serial>& serial);
  Result<void, IoError> submit(std::shared_ptr<Task> task);

  runtime::Logger logger_;
  std::optional<Duration> read_timeout_;
  std::size_t max_pending_;
  rift_extended_structures::BoundedFuturesQueue queue_;
  std::shared_ptr<Serial> serial_;
};

// One of a node's two Thrift services (index 0 the configuration service,
// index 1 the operational-state service). A new record has no port, no
// listeners, no server and a logger that discards everything.
// The listener is non-blocking: the node's poll reports it and the node
// accepts until it would block (a duplicate would share that mode, so there
// is one descriptor only); the server puts each connection in blocking mode.
struct NodeThriftService {
  uint64_t token = 0;                      // the poll token of the listener
  std::optional<TcpListener> listener;     // present when the service has a port
  runtime::Logger logger = runtime::Logger::discard();
  std::optional<ThriftServer> server;      // present when the service has a port
  uint32_t request_counter = 0;            // one more per connection; wraps
  std::optional<uint16_t> port;
};

}  // namespace rift_foundation::thrift_server
