#include "main/pid_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "rift_foundation/thrift/protocol.hpp"

namespace rift::main {

using rift_foundation::err;
using rift_foundation::runtime::OwnedFd;

namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

uint64_t load_le(const unsigned char* p, std::size_t n) {
  uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<uint64_t>(p[i]) << (8 * i);
  return out;
}

// The largest process ID of this system; numbers above it name no process.
long max_pid() {
  long value = 0;
  std::ifstream in("/proc/sys/kernel/pid_max");
  if (in >> value && value > 0) return value;
  return 4194304;  // the kernel's upper limit
}

// The process ID on the first line of `text`, when it is one that a process
// can have.
std::optional<pid_t> recorded_pid(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > static_cast<unsigned long long>(max_pid())) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::string read_all(int fd) {
  std::string text;
  char buf[256];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (text.size() > 64) return text;  // a process ID is far shorter
  }
}

Exit refused(const std::filesystem::path& path, std::string_view reason) {
  return Exit{EXIT_RUN_FAILED, {}, fmt::format("cannot lock process ID file on '{}': {}\n", path.string(), reason)};
}

}  // namespace

uint64_t siphash13(std::span<const unsigned char> bytes, uint64_t k0, uint64_t k1) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const uint64_t m = load_le(bytes.data() + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const uint64_t last = (static_cast<uint64_t>(bytes.size()) << 56) | load_le(bytes.data() + full, bytes.size() - full);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t key_hash(std::string_view key_text) {
  std::string message(8, '\0');
  const uint64_t length = key_text.size();
  for (int i = 0; i < 8; ++i) message[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  message += key_text;
  return siphash13({reinterpret_cast<const unsigned char*>(message.data()), message.size()});
}

std::string key_text(const std::string& key) {
  std::error_code ec;
  if (!std::filesystem::exists(key, ec)) return key;
  auto canonical = std::filesystem::canonical(key, ec);
  return ec ? key : canonical.string();
}

std::string pid_file_name(const std::optional<std::string>& key, bool append_shard, uint64_t shard) {
  std::string name = "pidfile.rift";
  if (key) {
    const std::string text = key_text(*key);
    const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (rift_foundation::thrift::utf8_error(bytes).empty()) name += fmt::format(".{:x}", key_hash(text));
  }
  if (append_shard) name += fmt::format(".{}", shard);
  return name;
}

std::string standalone_key(uint16_t state_port, uint16_t config_port) {
  return fmt::format("/tmp/rift.sockets.{}.{}", state_port, config_port);
}

rift_foundation::Result<PidFileLock, Exit> lock_pid_file(const rift_foundation::runtime::Logger& log,
                                                         const std::filesystem::path& directory,
                                                         const std::optional<std::string>& key, bool append_shard,
                                                         uint64_t shard) {
  std::error_code ec;
  if (!std::filesystem::exists(directory, ec)) return err(Exit{EXIT_RUN_FAILED, {}, "assertion failed: p.exists()\n"});
  const std::filesystem::path path = directory / pid_file_name(key, append_shard, shard);

  // Never through a link, never blocking on a FIFO someone put there.
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int e = errno;
    return err(refused(path, e == ELOOP ? "is a symbolic link" : std::strerror(e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(refused(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return err(refused(path, "not a regular file"));
  if (st.st_uid != ::geteuid()) return err(refused(path, "owned by another user"));

  if (const auto pid = recorded_pid(read_all(fd.get())); pid && ::kill(*pid, 0) == 0) {
    log.crit("another RIFT process running {}, stopping ...", *pid);
    return err(Exit{EXIT_RUN_FAILED, {}, {}});
  }

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return err(refused(path, std::strerror(errno)));
  const std::string content = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    return err(refused(path, std::strerror(errno)));
  }
  return PidFileLock(std::move(fd), path);
}

}  // namespace rift::main
