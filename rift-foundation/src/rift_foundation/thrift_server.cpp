/*
 * Implements the TCP socket wrappers, the strict binary message header and application-exception
 * encoding, the buffered stream protocols and the connection-serving server. Sockets are created
 * close-on-exec, and connect, accept and recv are retried when interrupted, as is send inside
 * flush. make_protocols duplicates an accepted stream into one shared channel used by both the
 * input side and the output side. The input side receives into a growing pending buffer capped at
 * MAX_REQUEST_BYTES, and the output side sends its whole buffer on flush.
 * ThriftServer::schedule_request wraps each connection as a Task and either submits it straight to
 * its bounded queue or, when serializing, chains tasks through the shared Serial state, each
 * finished task spawning the next waiting one on the pool.
 */
#include "rift_foundation/thrift_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace rift_foundation::thrift_server {

using thrift::CodecError;
using thrift::ProtocolErrorKind;
using thrift::TransportErrorKind;

namespace {

// A strict header has the top bit set; read_message_begin compares the high 16 bits against this
// and takes the message type from the low byte.
constexpr uint32_t VERSION_1 = 0x80010000;
constexpr uint32_t VERSION_MASK = 0xffff0000;

// Reads errno at once, before a later call can overwrite it.
IoError last_error() { return IoError::from_errno(errno); }

// With no timeout, tv stays zeroed, which clears the socket's timeout. A present timeout is split
// into seconds and microseconds, e.g. 1500 ms gives tv_sec 1 and tv_usec 500000.
Result<void, IoError> set_timeout(int fd, int option, std::optional<Duration> timeout) {
  timeval tv{};
  if (timeout) {
    // A zero time-out would mean "for ever" to the kernel.
    const auto ms = std::max<int64_t>(timeout->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return err(last_error());
  return {};
}

// The flags are written back only when the O_NONBLOCK bit actually changes, so the second fcntl is
// skipped when the mode is already as wanted.
Result<void, IoError> set_nonblocking_fd(int fd, bool nonblocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return err(last_error());
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return err(last_error());
  return {};
}

// The copy refers to the same socket, so socket options and the file status flags, including
// non-blocking mode, are shared with the original descriptor.
Result<runtime::OwnedFd, IoError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return err(last_error());
  return runtime::OwnedFd(copy);
}

// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO expires fails with EAGAIN or EWOULDBLOCK, so
// those map to TimedOut; every other errno becomes Unknown with its text.
CodecError transport_failure(int errnum) {
  if (errnum == EAGAIN || errnum == EWOULDBLOCK)
    return CodecError::transport(TransportErrorKind::TimedOut, "connection timed out");
  return CodecError::transport(TransportErrorKind::Unknown, IoError::from_errno(errnum).to_string());
}

CodecError io_failure(const IoError& e) { return CodecError::transport(TransportErrorKind::Unknown, e.to_string()); }

}  // namespace

// ---- sockets -----------------------------------------------------------

Result<TcpStream, IoError> TcpStream::connect(net::SocketAddrV4 address) {
  // OwnedFd closes the socket on every early error return below.
  runtime::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err(last_error());
  const sockaddr_in sa = address.to_sockaddr();
  int r;
  // Only EINTR is retried; any other failure returns its errno.
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return err(last_error());
  return TcpStream(std::move(fd));
}

Result<void, IoError> TcpStream::set_read_timeout(std::optional<Duration> timeout) const {
  return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

Result<void, IoError> TcpStream::set_write_timeout(std::optional<Duration> timeout) const {
  return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

Result<void, IoError> TcpStream::set_nonblocking(bool nonblocking) const {
  return set_nonblocking_fd(fd_.get(), nonblocking);
}

Result<TcpStream, IoError> TcpStream::try_clone() const {
  auto fd = duplicate(fd_.get());
  if (!fd.ok()) return err(std::move(fd).error());
  return TcpStream(std::move(fd).value());
}

// The result is ignored, so a failure such as an already-disconnected peer is silently dropped.
void TcpStream::shutdown() const { (void)::shutdown(fd_.get(), SHUT_RDWR); }

// SO_REUSEADDR allows rebinding the port while earlier connections linger in TIME_WAIT. Each
// failing step returns its errno, and OwnedFd closes the socket.
Result<TcpListener, IoError> TcpListener::bind(net::SocketAddrV4 address) {
  runtime::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err(last_error());
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return err(last_error());
  const sockaddr_in sa = address.to_sockaddr();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return err(last_error());
  if (::listen(fd.get(), SOMAXCONN) != 0) return err(last_error());
  return TcpListener(std::move(fd));
}

// The peer address is not requested. EINTR is retried, while EAGAIN from a non-blocking listener
// comes back as an error for the caller to stop on.
Result<TcpStream, IoError> TcpListener::accept() const {
  int fd;
  do {
    fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(last_error());
  return TcpStream(runtime::OwnedFd(fd));
}

Result<net::SocketAddrV4, IoError> TcpListener::local_addr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return err(last_error());
  return net::SocketAddrV4::from_sockaddr(sa);
}

Result<void, IoError> TcpListener::set_nonblocking(bool nonblocking) const {
  return set_nonblocking_fd(fd_.get(), nonblocking);
}

Result<TcpListener, IoError> TcpListener::try_clone() const {
  auto fd = duplicate(fd_.get());
  if (!fd.ok()) return err(std::move(fd).error());
  return TcpListener(std::move(fd).value());
}

// ---- the message layer -------------------------------------------------

bool read_message_begin(thrift::InputProtocol& in, MessageHeader& header) {
  // Returns false with the error left in the protocol. Read as int32, a strict header is negative,
  // so a non-negative first word is refused. Example: 0x80010001 masks to version 0x80010000 and
  // type 1 (Call).
  int32_t word = 0;
  if (!in.read_i32(word)) return false;
  if (word >= 0)
    return in.fail(CodecError::protocol(ProtocolErrorKind::BadVersion, "received message without version header"));
  const auto version = static_cast<uint32_t>(word) & VERSION_MASK;
  if (version != VERSION_1)
    return in.fail(CodecError::protocol(ProtocolErrorKind::BadVersion,
                                        fmt::format("received bad version {:#x} in message header", version)));
  // The type is carried, not checked: services dispatch on the name alone.
  header.type = static_cast<MessageType>(static_cast<uint32_t>(word) & 0xff);
  // Either read can fail for lack of data, which lets StreamInputProtocol receive more bytes and
  // decode again.
  return in.read_string(header.name) && in.read_i32(header.seqid);
}

// The type is ORed into the low byte, e.g. Reply gives 0x80010002; as int32 this is negative, as
// read_message_begin requires.
void write_message_begin(thrift::OutputProtocol& out, std::string_view name, MessageType type, int32_t seqid) {
  out.write_i32(static_cast<int32_t>(VERSION_1 | static_cast<uint32_t>(type)));
  out.write_string(name);
  out.write_i32(seqid);
}

// Only the two fields and the stop marker are written; no struct begin is emitted here.
void write_application_exception(thrift::OutputProtocol& out, const ApplicationException& e) {
  out.write_field_begin(thrift::TType::String, 1);
  out.write_string(e.message);
  out.write_field_begin(thrift::TType::I32, 2);
  out.write_i32(static_cast<int32_t>(e.kind));
  out.write_field_stop();
}

// Receives at most BUFFER_SIZE bytes per call and never lets the total pass MAX_REQUEST_BYTES.
// Once the cap is reached, the call fails with SizeLimit before any recv.
Result<std::size_t, CodecError> StreamInputProtocol::receive() {
  if (pending_.size() >= MAX_REQUEST_BYTES)
    return err(CodecError::protocol(ProtocolErrorKind::SizeLimit,
                                    fmt::format("request longer than {} bytes", MAX_REQUEST_BYTES)));
  // Example: with 1048000 bytes pending, room is min(4096, 1048576 - 1048000) = 576.
  const std::size_t room = std::min(BUFFER_SIZE, MAX_REQUEST_BYTES - pending_.size());
  const std::size_t before = pending_.size();
  // The buffer grows first so recv writes straight into it, and it is then trimmed to what
  // arrived.
  pending_.resize(before + room);
  ssize_t n;
  do {
    n = ::recv(channel_->fd(), pending_.data() + before, room, 0);
  } while (n < 0 && errno == EINTR);
  // errno is saved before resize, which may allocate and change it.
  const int errnum = errno;
  // When n is negative or zero, the buffer returns to its earlier size.
  pending_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) return err(transport_failure(errnum));
  if (n == 0) return err(CodecError::transport(TransportErrorKind::EndOfFile, "connection closed by peer"));
  return static_cast<std::size_t>(n);
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a closed peer an error
// rather than a SIGPIPE. The buffer is cleared on success and on failure, so a failed reply is
// discarded, not resent.
Result<void, CodecError> StreamOutputProtocol::flush() {
  const auto bytes = buffer_.bytes();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(channel_->fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      buffer_.clear();
      return err(transport_failure(errnum));
    }
    sent += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

// Both protocols hold the same shared_ptr, so the duplicate descriptor stays open until both are
// destroyed.
Result<Protocols, IoError> make_protocols(const TcpStream& stream) {
  auto copy = stream.try_clone();
  if (!copy.ok()) return err(std::move(copy).error());
  auto channel = std::make_shared<TcpStream>(std::move(copy).value());
  return Protocols{StreamInputProtocol(channel), StreamOutputProtocol(channel)};
}

// ---- the server --------------------------------------------------------

ThriftServer::ThriftServer(runtime::Logger logger, std::size_t max_pending, std::optional<Duration> read_timeout,
                           bool serialize, rift_extended_structures::TaskPool& pool)
    : logger_(std::move(logger)),
      read_timeout_(read_timeout),
      max_pending_(max_pending),
      queue_(rift_extended_structures::DebugLog{[l = logger_] { return l.enabled(runtime::Level::Debug); },
                                                [l = logger_](const std::string& line) { l.debug("{}", line); }},
             max_pending, pool),
      serial_(serialize ? std::make_shared<Serial>(pool) : nullptr) {}

// Without serialization, the task goes straight to the queue built with max_pending. With
// serialization, outstanding counts waiting plus running tasks. Over the limit the connection is
// refused; while one task runs, the new one waits; otherwise it becomes the running task and is
// submitted.
Result<void, IoError> ThriftServer::schedule_request(uint64_t id, TcpStream stream,
                                                     std::unique_ptr<Processor> processor) {
  logger_.debug("thrift server scheduling request {}", id);
  auto task = std::make_shared<Task>(Task{id, std::move(stream), read_timeout_, std::move(processor), logger_});
  if (!serial_) return submit(std::move(task));
  {
    std::lock_guard lock(serial_->mutex);
    // Example: with max_pending 2, one running and one waiting make outstanding 2, so a third
    // connection is refused and its dropped TcpStream closes it.
    if (serial_->outstanding >= max_pending_) return err(IoError::other("too many pending connections"));
    ++serial_->outstanding;
    if (serial_->busy) {
      serial_->waiting.push_back(std::move(task));
      return {};
    }
    serial_->busy = true;
  }
  // Only this thread schedules, and no task of this server runs while it is
  // not busy: nothing else touches the turn-taking until the submit is done.
  auto submitted = queue_.submit([task, serial = serial_]() mutable { run_in_turn(std::move(task), serial); });
  // Rolls the counters back so that a later connection can become the running task.
  if (!submitted.ok()) {
    std::lock_guard lock(serial_->mutex);
    --serial_->outstanding;
    serial_->busy = false;
    return err(IoError::other(submitted.error().message));
  }
  return {};
}

Result<void, IoError> ThriftServer::submit(std::shared_ptr<Task> task) {
  // The closure holds the task by shared_ptr, so it lives until run finishes.
  auto submitted = queue_.submit([task] { run(task); });
  if (!submitted.ok()) return err(IoError::other(submitted.error().message));
  return {};
}

// The serving result is discarded. Resetting the processor and stream afterwards closes the
// connection even while something else still holds the Task.
void ThriftServer::run(const std::shared_ptr<Task>& task) {
  (void)serve_connection(task->id, task->stream, task->read_timeout, *task->processor, task->logger);
  task->processor.reset();
  task->stream = TcpStream(runtime::OwnedFd());
}

// Under the lock, outstanding is decremented and either busy is cleared when nothing waits, or the
// next waiting task is taken and spawned. busy therefore stays true between chained tasks, and
// schedule_request never starts a second one concurrently.
void ThriftServer::run_in_turn(std::shared_ptr<Task> task, const std::shared_ptr<Serial>& serial) {
  run(task);
  task.reset();
  std::shared_ptr<Task> next;
  {
    std::lock_guard lock(serial->mutex);
    --serial->outstanding;
    if (serial->waiting.empty()) {
      serial->busy = false;
      return;
    }
    next = std::move(serial->waiting.front());
    serial->waiting.pop_front();
  }
  // At the back of the pool's queue, behind whatever other services wait for.
  (void)serial->pool.spawn([next = std::move(next), serial]() mutable { run_in_turn(std::move(next), serial); });
}

// Sets both timeouts, forces blocking mode so that the timeouts govern reads and sends, then calls
// process until it fails. That failure (end of file when the client closes, TimedOut when idle) is
// returned.
CodecError ThriftServer::serve_connection(uint64_t id, const TcpStream& stream, std::optional<Duration> read_timeout,
                                          Processor& processor, const runtime::Logger& logger) {
  logger.debug("processing thrift request id {}", id);
  if (auto r = stream.set_read_timeout(read_timeout); !r.ok()) return io_failure(r.error());
  // A client that stops reading its replies must not hold a worker either.
  if (auto r = stream.set_write_timeout(read_timeout); !r.ok()) return io_failure(r.error());
  // In blocking mode, an expired receive timeout fails with EAGAIN, which transport_failure
  // reports as TimedOut.
  if (auto r = stream.set_nonblocking(false); !r.ok()) return io_failure(r.error());
  auto protocols = make_protocols(stream);
  if (!protocols.ok()) return io_failure(protocols.error());
  // Every message of the connection is served on this worker; the loop leaves only through a
  // processor failure.
  for (;;) {
    auto r = processor.process(protocols->input, protocols->output);
    if (!r.ok()) return std::move(r).error();
  }
}

}  // namespace rift_foundation::thrift_server
