/*
 * Polling helpers for tests, plus readers of the application's log. wait_until checks the
 * condition before it looks at the deadline, so a zero timeout still runs the check once. The log
 * readers first wait for the log thread to write everything pushed so far. They then copy the
 * lines under the log's mutex and strip the time prefix for matching.
 */
#include "support/wait.hpp"

#include "app/event_log.hpp"

#include <thread>

namespace zorvane::test {

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    // A check that takes longer than expected can let the last poll land past the deadline. It
    // still returns true if that poll holds.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

std::vector<std::string> log_lines(const AppState& state) {
  // Lines are stamped and appended by the log's own thread: read what was
  // pushed up to now, not what the writer happened to get to.
  wait_log_written(state);
  std::lock_guard lock(state.logs->mutex);
  // Copied under the lock, so callers iterate without holding the mutex.
  return {state.logs->lines.begin(), state.logs->lines.end()};
}

std::vector<std::string> log_messages(const AppState& state) {
  std::vector<std::string> messages;
  for (const std::string& line : log_lines(state)) {
    const auto bar = line.find(" | ");
    // For example, "12:00:00 | started" gives "started". Only the first " | " is cut, and a line
    // without it stays whole.
    messages.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
  }
  return messages;
}

bool wait_for_log(const AppState& state, const std::string& message, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // Each poll re-reads and copies every line, so a long log makes each poll cost more.
        for (const std::string& m : log_messages(state))
          if (m == message) return true;
        return false;
      },
      timeout);
}

std::size_t count_log_prefix(const AppState& state, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& m : log_messages(state))
    if (m.starts_with(prefix)) ++n;
  return n;
}

}  // namespace zorvane::test
