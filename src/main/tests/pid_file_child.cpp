// One start's claim on a process-ID file, in a process of its own:
//   rift_pid_file_child <directory> <key>
// waits until its standard input ends (the starting signal, so that several
// children can be let go at once), takes the lock as the program's start does
// and writes one line: "locked" (and then holds the lock until it is killed)
// or "refused <the start's error or status>" (and exits with 1).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "main/pid_file.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <directory> <key>\n", argv[0]);
    return 2;
  }
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  auto lock = rift::main::lock_pid_file(rift_foundation::runtime::Logger::discard(), argv[1], std::string(argv[2]),
                                        false, 0);
  if (!lock.ok()) {
    const std::string& why = lock.error().err;
    std::printf("refused %s\n", why.empty() ? std::to_string(lock.error().status).c_str() : why.c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
