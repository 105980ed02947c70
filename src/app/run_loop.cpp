#include "app/run_loop.hpp"

#include <system_error>

namespace zorvane {

RunLoop::RunLoop() = default;

RunLoop::~RunLoop() {
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
}

bool RunLoop::start() {
  try {
    thread_ = std::thread([this] {
      // An exception escaping a handler can only be memory exhaustion (every
      // activity handles its own errors): it ends the process, as a fatal
      // error should.
      io_.run();
      std::lock_guard lock(mutex_);
      finished_ = true;
      finished_changed_.notify_all();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool RunLoop::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool RunLoop::try_join() {
  if (!thread_.joinable()) return true;
  if (!finished()) return false;
  thread_.join();
  return true;
}

bool RunLoop::wait_stopped(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(mutex_);
    if (!finished_changed_.wait_for(lock, timeout, [this] { return finished_; })) return false;
  }
  thread_.join();
  return true;
}

}  // namespace zorvane
