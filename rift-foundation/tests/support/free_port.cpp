#include "support/free_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rift_foundation/net.hpp"
#include "rift_foundation/thrift_server.hpp"

namespace rift_test {

namespace {

using rift_foundation::net::SocketAddrV4;

bool tcp_free(uint16_t port) {
  return rift_foundation::thrift_server::TcpListener::bind(SocketAddrV4::loopback(port)).ok();
}

bool udp_free(uint16_t port) { return rift_foundation::net::bind_udp_socket(SocketAddrV4::loopback(port)).ok(); }

bool both_free(uint16_t port) { return tcp_free(port) && udp_free(port); }

// Ports are handed out in blocks. A process claims a block by holding an
// exclusive lock on a file named after it under /tmp/rift-test-ports until
// it ends (the kernel lets the lock go with the process, however it ends),
// so that test processes running side by side, from this clone or another,
// never hand out the same port, even between the asking and the binding.
constexpr uint32_t BLOCK = 50;

class Range {
 public:
  Range(uint32_t first, uint32_t span, uint32_t start) : first_(first), blocks_(span / BLOCK), cursor_(start % blocks_) {}

  // The first of `count` consecutive ports, each free as `usable` says when
  // asked, in blocks this process has just claimed.
  uint16_t run(uint32_t count, bool (*usable)(uint16_t)) {
    const uint32_t needed = (count + BLOCK - 1) / BLOCK;
    if (count == 0 || needed > blocks_) throw std::invalid_argument(none(count));
    const std::lock_guard lock(mutex_);
    for (uint32_t tried = 0; tried < blocks_; ++tried) {
      if (cursor_ + needed > blocks_) cursor_ = 0;
      const uint32_t at = cursor_++;
      std::vector<int> held;
      bool ok = true;
      for (uint32_t b = at; ok && b < at + needed; ++b) {
        const int fd = claim(b);
        if (fd < 0) ok = false;
        else held.push_back(fd);
      }
      const auto base = static_cast<uint16_t>(first_ + at * BLOCK);
      for (uint32_t i = 0; ok && i < count; ++i) ok = usable(static_cast<uint16_t>(base + i));
      if (ok) {
        cursor_ = at + needed;
        return base;  // the claims stay held until the process ends
      }
      for (const int fd : held) ::close(fd);
    }
    throw std::runtime_error(none(count));
  }

  // One port, from the block this process holds for single ports.
  uint16_t one(bool (*usable)(uint16_t)) {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        while (single_left_ > 0) {
          const auto port = static_cast<uint16_t>(single_next_++);
          --single_left_;
          if (usable(port)) return port;
        }
      }
      const uint16_t base = run(BLOCK, [](uint16_t) { return true; });
      const std::lock_guard lock(mutex_);
      single_next_ = base;
      single_left_ = BLOCK;
    }
  }

 private:
  std::string none(uint32_t count) const {
    return "no run of " + std::to_string(count) + " free ports in " + std::to_string(first_) + ".." +
           std::to_string(first_ + blocks_ * BLOCK - 1);
  }

  // The descriptor holding the claim on block b, or -1 when another process
  // holds it.
  int claim(uint32_t b) const {
    static const std::string dir = [] {
      const std::string d = "/tmp/rift-test-ports";
      ::mkdir(d.c_str(), 0777);
      return d;
    }();
    const std::string path = dir + "/" + std::to_string(first_ + b * BLOCK);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const uint32_t first_;
  const uint32_t blocks_;
  std::mutex mutex_;
  uint32_t cursor_;
  uint32_t single_next_ = 0;
  uint32_t single_left_ = 0;
};

Range& tcp_range() {
  static Range range(10000, 10000, static_cast<uint32_t>(::getpid()) * 137u);
  return range;
}

Range& udp_range() {
  static Range range(25000, 7000, static_cast<uint32_t>(::getpid()) * 131u);
  return range;
}

Range& run_range() {
  static Range range(20100, 2900, static_cast<uint32_t>(::getpid()) * 389u);
  return range;
}

}  // namespace

uint16_t free_tcp_port() { return tcp_range().one(tcp_free); }

uint16_t free_udp_port() { return udp_range().one(udp_free); }

uint16_t free_port_range(uint16_t count) { return run_range().run(count, both_free); }

}  // namespace rift_test
