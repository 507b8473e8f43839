/*
 * Runs a loopback TCP server on a background thread that serves one connection at a time. It
 * parses Redis protocol command arrays from each connection, stores them as space-joined strings
 * under a mutex, and replies +OK to every command except INFO. INFO gets the scripted reply as a
 * bulk string, or as an error line when it begins with "-". A pipe is the stop signal: the
 * destructor writes one byte, which wakes both poll loops so the thread returns and can be joined.
 * If bind, listen or pipe creation fails, the constructor returns early and no thread is started.
 */
#include "fake_redis.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace rift_node_test {

namespace {

// One complete command array at the front of `buffer`, removed from it.
std::optional<std::vector<std::string>> take_command(std::string& buffer) {
  // `pos` moves only locally, and the buffer is erased only once a whole array has been read. A
  // partial command therefore returns nullopt and leaves the buffer untouched for the next recv to
  // extend. For example, "*1\r\n$4\r\nINFO\r\n" yields {"INFO"} and empties the buffer.
  std::size_t pos = 0;
  auto line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = buffer.find("\r\n", pos);
    if (end == std::string::npos) return std::nullopt;
    std::string_view l(buffer.data() + pos, end - pos);
    pos = end + 2;
    return l;
  };
  auto head = line();
  if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
  const int count = std::stoi(std::string(head->substr(1)));
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    auto size_line = line();
    if (!size_line || size_line->empty() || (*size_line)[0] != '$') return std::nullopt;
    const std::size_t size = std::stoul(std::string(size_line->substr(1)));
    // An argument needs its declared byte count plus the trailing CRLF before it can be taken.
    if (buffer.size() < pos + size + 2) return std::nullopt;
    args.emplace_back(buffer.substr(pos, size));
    pos += size + 2;
  }
  buffer.erase(0, pos);
  return args;
}

// Loops over partial sends. MSG_NOSIGNAL makes a peer that has gone away produce an error instead
// of SIGPIPE, and any error just stops sending.
void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeRedis::FakeRedis(std::string info_reply) : info_reply_(std::move(info_reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into `port_`.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) return;
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

FakeRedis::~FakeRedis() {
  // The byte is never read, so the pipe stays readable. That wakes serve_connection's poll first
  // and then serve's poll, so both loops return.
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> FakeRedis::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// A connection is served to its end before the next accept, so a second client waits in the listen
// backlog.
void FakeRedis::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    // The wake check comes before accept, so a pending stop wins over a waiting client.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

void FakeRedis::serve_connection(int fd) {
  std::string buffer;
  char chunk[1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Drains every complete command in the buffer. Any trailing partial one waits for more data.
    while (auto command = take_command(buffer)) {
      std::string joined;
      for (const auto& a : *command) joined += (joined.empty() ? "" : " ") + a;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(joined);
      }
      if (!command->empty() && (*command)[0] == "INFO") {
        if (!info_reply_.empty() && info_reply_[0] == '-') {
          send_all(fd, info_reply_ + "\r\n");
        } else {
          // Bulk reply framing, for example "ab" becomes "$2\r\nab\r\n".
          std::string bulk = fmt::format("${}\r\n", info_reply_.size());
          bulk += info_reply_;
          bulk += "\r\n";
          send_all(fd, bulk);
        }
      } else {
        send_all(fd, "+OK\r\n");
      }
    }
  }
}

}  // namespace rift_node_test
