// A drain that keeps what it writes, for tests that check log lines.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "rift_foundation/runtime/log.hpp"

namespace rift_test {

class LogCapture {
 public:
  explicit LogCapture(rift_foundation::runtime::Level level = rift_foundation::runtime::Level::Trace,
                      rift_foundation::runtime::Layout layout = rift_foundation::runtime::Layout::Full,
                      rift_foundation::runtime::Drain::Clock clock = {})
      : store_(std::make_shared<Store>()) {
    auto store = store_;
    drain_ = std::make_shared<rift_foundation::runtime::Drain>(rift_foundation::runtime::Drain::Options{
        level, layout,
        [store](std::string_view text) {
          std::lock_guard lock(store->mutex);
          store->text.append(text);
        },
        std::move(clock)});
  }

  rift_foundation::runtime::Logger logger() const { return rift_foundation::runtime::Logger(drain_); }
  rift_foundation::runtime::Drain& drain() const { return *drain_; }

  // Every line written so far, after the drain has caught up.
  std::vector<std::string> lines() const {
    drain_->flush();
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> out;
    std::istringstream in(store_->text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Lines with the time stamp (the first three words) cut off.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      std::size_t pos = 0;
      for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = line.find(' ', pos + 1);
      out.push_back(pos == std::string::npos ? line : line.substr(pos + 1));
    }
    return out;
  }

 private:
  struct Store {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Store> store_;
  std::shared_ptr<rift_foundation::runtime::Drain> drain_;
};

}  // namespace rift_test
