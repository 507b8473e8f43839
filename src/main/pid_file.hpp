// The process-ID file that keeps a second process from running the same
// work (a topology file and shard, or a standalone node's two ports) while
// the first is alive. The file records the process ID and stays after exit;
// its exclusive lock is held for the life of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/command_line.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/owned_fd.hpp"

namespace rift::main {

// Where the program keeps its process-ID files.
inline constexpr std::string_view PID_FILE_DIRECTORY = "/tmp/";

// SipHash-1-3 of `bytes` under the keys k0 and k1.
uint64_t siphash13(std::span<const unsigned char> bytes, uint64_t k0 = 0, uint64_t k1 = 0);

// SipHash-1-3 under two zero keys of the text's length in bytes (64-bit
// little-endian) followed by its bytes.
uint64_t key_hash(std::string_view key_text);

// The canonical absolute path when `key` names an existing file, else `key`.
std::string key_text(const std::string& key);

// "pidfile.rift", then ".<hash in hex>" for a key of valid UTF-8, then
// ".<shard>" when asked for.
std::string pid_file_name(const std::optional<std::string>& key, bool append_shard, uint64_t shard);

// The key of a standalone node: "/tmp/rift.sockets.<state>.<config>".
std::string standalone_key(uint16_t state_port, uint16_t config_port);

// Holds the file's lock until it is destroyed.
class PidFileLock {
 public:
  PidFileLock(rift_foundation::runtime::OwnedFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  rift_foundation::runtime::OwnedFd fd_;
  std::filesystem::path path_;
};

// Refuses the start (status 1) while the process the file names is alive
// (logged at CRIT), when the file is not a regular file of this user or a
// symbolic link, and when another process holds its lock.
rift_foundation::Result<PidFileLock, Exit> lock_pid_file(const rift_foundation::runtime::Logger& log,
                                                         const std::filesystem::path& directory,
                                                         const std::optional<std::string>& key, bool append_shard,
                                                         uint64_t shard);

}  // namespace rift::main
