#include "relay_kit/event_line.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace zorvane::kit {
namespace {

// stdout is one stream for the whole process, so its lock is too.
std::mutex stdout_mutex;

}  // namespace

void emit_event(const nlohmann::json& event) {
  // Tests measure pauses between connections from the relay's side, where no
  // delay of the reader can shorten them: hence the monotonic clock.
  nlohmann::json stamped = event;
  stamped["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const std::string line = stamped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace zorvane::kit
