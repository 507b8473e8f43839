#include "topology/node_thread.hpp"

#include <system_error>
#include <utility>

#include "rift_foundation/runtime/fatal.hpp"

namespace rift::topology {

NodeThread NodeThread::start(std::function<NodeThreadResult()> body) {
  auto result = std::make_shared<NodeThreadResult>();
  try {
    std::thread thread([body = std::move(body), result] { *result = body(); });
    return NodeThread(std::move(thread), std::move(result));
  } catch (const std::system_error& e) {
    rift_foundation::runtime::fatal(std::string("cannot start node thread: ") + e.what());
  }
}

NodeThread& NodeThread::operator=(NodeThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
  }
  return *this;
}

NodeThread::~NodeThread() {
  if (thread_.joinable()) thread_.join();
}

NodeThreadResult NodeThread::join() {
  RIFT_ASSERT(thread_.joinable());
  thread_.join();
  return std::move(*result_);
}

}  // namespace rift::topology
