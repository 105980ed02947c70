#pragma once
// The state every thread of the program shares. Copying an AppState copies the
// five references, never the contents: every copy sees the same cells. Each
// cell has its own lock (or is atomic) and no code holds two locks at once.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zorvane {

struct TokenCell {
  std::mutex mutex;
  std::string value;
};

// Devices that client mode added to this machine's own adb server
// ("127.0.0.1:PORT"): server mode never shares them back.
struct JoinedCell {
  std::mutex mutex;
  std::set<std::string> serials;
};

struct LogWriter;  // event_log.cpp: stamps and appends lines on a thread of its own

struct LogCell {
  LogCell();
  ~LogCell();  // finishes what was pushed, then ends the writer's thread
  LogCell(const LogCell&) = delete;
  LogCell& operator=(const LogCell&) = delete;
  std::mutex mutex;
  std::deque<std::string> lines;  // oldest first, at most LOG_LINE_LIMIT
  std::unique_ptr<LogWriter> writer;
};

struct AppState {
  std::shared_ptr<TokenCell> token = std::make_shared<TokenCell>();
  std::shared_ptr<std::atomic<bool>> server_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> client_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LogCell> logs = std::make_shared<LogCell>();
  std::shared_ptr<JoinedCell> joined = std::make_shared<JoinedCell>();
};

inline void set_joined(const AppState& state, const std::string& serial, bool joined) {
  std::lock_guard lock(state.joined->mutex);
  if (joined)
    state.joined->serials.insert(serial);
  else
    state.joined->serials.erase(serial);
}

inline bool is_joined(const AppState& state, const std::string& serial) {
  std::lock_guard lock(state.joined->mutex);
  return state.joined->serials.contains(serial);
}

inline std::string read_token(const AppState& state) {
  std::lock_guard lock(state.token->mutex);
  return state.token->value;
}

inline void write_token(const AppState& state, std::string value) {
  std::lock_guard lock(state.token->mutex);
  state.token->value = std::move(value);
}

}  // namespace zorvane
