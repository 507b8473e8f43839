#include "rift_foundation/models/redispublisher/shared_connection.hpp"

#include <system_error>

namespace rift_foundation::models::redispublisher {

SharedConnection::SharedConnection(RedisConnection connection) : connection_(std::move(connection)) {
  try {
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Out of threads: post writes on the caller's thread instead.
  }
}

SharedConnection::~SharedConnection() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void SharedConnection::post(std::string key, Write write) {
  if (!writer_.joinable()) {
    with(write);
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    ++posted_;
    auto [at, inserted] = waiting_.try_emplace(key, std::move(write));
    if (!inserted) {
      at->second = std::move(write);
      ++finished_;
    } else {
      order_.push_back(std::move(key));
    }
  }
  queue_changed_.notify_all();
}

void SharedConnection::flush() {
  std::unique_lock lock(queue_mutex_);
  const uint64_t target = posted_;
  queue_changed_.wait(lock, [&] { return finished_ >= target || !writer_.joinable(); });
}

void SharedConnection::run() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_changed_.wait(lock, [&] { return stopping_ || !order_.empty(); });
    if (order_.empty()) return;  // stopping, and nothing left to write
    auto node = waiting_.extract(order_.front());
    order_.pop_front();
    const bool ending = stopping_;
    lock.unlock();
    with([&](RedisConnection& connection) {
      // At the end a server already found gone is not waited for again.
      if (!(ending && connection.broken())) node.mapped()(connection);
    });
    node.mapped() = nullptr;  // what the write held goes before the lock is taken again
    lock.lock();
    ++finished_;
    queue_changed_.notify_all();
  }
}

}  // namespace rift_foundation::models::redispublisher
