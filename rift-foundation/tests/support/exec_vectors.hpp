// The argument and environment vectors of a program a test starts with
// execve after fork, built beforehand: nothing between fork and exec may
// allocate. The environment is the test's own with TERM=xterm, so a program
// on a pseudo-terminal sees a terminal it knows.
#pragma once

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace rift_test {

class ExecVectors {
 public:
  ExecVectors(std::string program, const std::vector<std::string>& args) : argv_text_{std::move(program)} {
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    for (auto& a : argv_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    env_text_.emplace_back("TERM=xterm");
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TERM=", 5) != 0) env_text_.emplace_back(*e);
    }
    for (auto& e : env_text_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // The vectors point into the texts: they stay where they were built.
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  const char* program() const { return argv_.front(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace rift_test
