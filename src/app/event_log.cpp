#include "app/event_log.hpp"

#include "app/child_process.hpp"
#include "app/utf8.hpp"

namespace zorvane {

void push_log(const AppState& state, std::string_view message) {
  std::lock_guard lock(state.logs->mutex);
  std::string line = now_hms();
  line += " | ";
  line += message;
  state.logs->lines.push_back(std::move(line));
  while (state.logs->lines.size() > LOG_LINE_LIMIT) state.logs->lines.pop_front();
}

std::string now_hms() {
  const ChildOutput out = run_program("date", {"+%H:%M:%S"});
  if (!out.ran || !is_valid_utf8(out.stdout_text)) return {};
  return std::string(trim_unicode_space(out.stdout_text));
}

std::string join_logs(const AppState& state) {
  std::lock_guard lock(state.logs->mutex);
  std::string joined;
  for (const std::string& line : state.logs->lines) {
    if (!joined.empty() || &line != &state.logs->lines.front()) joined += '\n';
    joined += line;
  }
  return joined;
}

}  // namespace zorvane
