#include "support/free_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rift_foundation/net.hpp"
#include "rift_foundation/thrift_server.hpp"

namespace rift_test {

namespace {

using rift_foundation::net::SocketAddrV4;

// The next port of a range to try, from a per-process offset on.
uint16_t next_port(std::atomic<uint32_t>& next, uint16_t first, uint16_t count) {
  return static_cast<uint16_t>(first + next.fetch_add(1) % count);
}

bool tcp_free(uint16_t port) {
  return rift_foundation::thrift_server::TcpListener::bind(SocketAddrV4::loopback(port)).ok();
}

bool udp_free(uint16_t port) { return rift_foundation::net::bind_udp_socket(SocketAddrV4::loopback(port)).ok(); }

// A port found free here is only bound later by the test, so two test
// processes (of this checkout or another on the same machine) could each find
// the same port free and both hand it out. Every port handed out is therefore
// claimed in one file shared by all test processes: a line "pid first count".
// The file is locked only while it is read and rewritten, so no descriptor
// stays open in the process; claims of processes that have ended are dropped
// then. A process keeps only its latest OWN_CLAIMS claims, so that the file
// stays small: a claim guards the moment between the asking and the binding,
// and an older port is bound by its test by then (or no longer used).
constexpr const char* CLAIMS_FILE = "/tmp/rift-test-port-claims";
constexpr size_t OWN_CLAIMS = 512;

struct Claim {
  long pid;
  uint32_t first;
  uint32_t count;
};

bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Claims [first, first + count) unless a live process other than this one
// holds a claim that overlaps it. Without the file (another user's, a
// read-only /tmp) every claim succeeds and only the bind test guards.
bool claim(uint32_t first, uint32_t count) {
  const int fd = ::open(CLAIMS_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return true;
    }
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  const long self = static_cast<long>(::getpid());
  std::vector<Claim> others;
  std::deque<Claim> own;
  std::istringstream lines(text);
  for (Claim c{}; lines >> c.pid >> c.first >> c.count;) {
    if (c.pid == self) {
      own.push_back(c);
    } else if (alive(c.pid)) {
      others.push_back(c);
    }
  }
  bool taken = false;
  for (const auto& c : others) taken = taken || (first < c.first + c.count && c.first < first + count);
  if (!taken) {
    own.push_back({self, first, count});
    if (own.size() > OWN_CLAIMS) own.pop_front();
  }
  std::string out;
  auto write_line = [&out](const Claim& c) {
    out += std::to_string(c.pid) + ' ' + std::to_string(c.first) + ' ' + std::to_string(c.count) + '\n';
  };
  for (const auto& c : others) write_line(c);
  for (const auto& c : own) write_line(c);
  if (::ftruncate(fd, 0) == 0) {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pwrite(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);  // releases the lock
  return !taken;
}

}  // namespace

uint16_t free_tcp_port() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 137u + 11u};
  for (;;) {
    const uint16_t port = next_port(next, 10000, 10000);
    if (tcp_free(port) && claim(port, 1)) return port;
  }
}

uint16_t free_udp_port() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 131u + 7u};
  for (;;) {
    const uint16_t port = next_port(next, 25000, 7000);
    if (udp_free(port) && claim(port, 1)) return port;
  }
}

uint16_t free_port_range(uint16_t count) {
  constexpr uint32_t FIRST = 20100;
  constexpr uint32_t SPAN = 2900;
  const std::string none = "no run of " + std::to_string(count) + " free ports in 20100..22999";
  if (count == 0 || count > SPAN) throw std::invalid_argument(none);
  // Runs of one process never overlap: the cursor moves past every run
  // handed out, and past every port found taken.
  static std::mutex mutex;
  static uint32_t cursor = static_cast<uint32_t>(::getpid()) * 389u % SPAN;
  const std::lock_guard lock(mutex);
  for (uint32_t tried = 0; tried < 2 * SPAN;) {
    if (cursor + count > SPAN) cursor = 0;
    const auto base = static_cast<uint16_t>(FIRST + cursor);
    uint32_t free = 0;
    auto bindable = [&](uint32_t i) {
      const auto port = static_cast<uint16_t>(base + i);
      return tcp_free(port) && udp_free(port);
    };
    while (free < count && bindable(free)) ++free;
    if (free == count && claim(base, count)) {
      cursor += count;
      return base;
    }
    cursor += free + 1;
    tried += free + 1;
  }
  throw std::runtime_error(none);
}

}  // namespace rift_test
