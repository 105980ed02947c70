#include "app/event_log.hpp"

#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "app/child_process.hpp"
#include "app/utf8.hpp"

namespace zorvane {

struct LogWriter {
  std::mutex mutex;
  std::condition_variable work;      // something was pushed, or the cell is going
  std::condition_variable progress;  // `written` grew
  std::vector<std::string> pending;
  std::uint64_t pushed = 0;
  std::uint64_t written = 0;
  bool stopping = false;
  std::thread thread;
  std::string last_time;  // of the last line appended; only the writing side uses it
};

namespace {

// Seconds since midnight of a well-formed "HH:MM:SS", or -1.
int seconds_of(const std::string& time) {
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return -1;
  int fields[3];
  for (int i = 0; i < 3; ++i) {
    const char high = time[i * 3], low = time[i * 3 + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9') return -1;
    fields[i] = (high - '0') * 10 + (low - '0');
  }
  return fields[0] * 3600 + fields[1] * 60 + fields[2];
}

// One `date` for the whole batch: the time is read after every message in it
// was pushed.
void append_batch(LogCell& cell, LogWriter& writer, const std::vector<std::string>& batch) {
  const std::string time = time_not_before(now_hms(), writer.last_time);
  if (!time.empty()) writer.last_time = time;
  std::lock_guard lock(cell.mutex);
  for (const std::string& message : batch) {
    cell.lines.push_back(time + " | " + message);
    if (cell.lines.size() > LOG_LINE_LIMIT) cell.lines.pop_front();
  }
}

void write_lines(LogCell& cell) {
  LogWriter& writer = *cell.writer;
  std::unique_lock lock(writer.mutex);
  for (;;) {
    writer.work.wait(lock, [&] { return !writer.pending.empty() || writer.stopping; });
    if (writer.pending.empty()) return;
    std::vector<std::string> batch;
    batch.swap(writer.pending);
    lock.unlock();
    append_batch(cell, writer, batch);
    lock.lock();
    writer.written += batch.size();
    writer.progress.notify_all();
  }
}

}  // namespace

// The writer starts with the log, so that the program's threads are all there
// from the start; push_log tries again should it not have started.
LogCell::LogCell() : writer(std::make_unique<LogWriter>()) {
  try {
    writer->thread = std::thread(write_lines, std::ref(*this));
  } catch (const std::system_error&) {
  }
}

LogCell::~LogCell() {
  {
    std::lock_guard lock(writer->mutex);
    writer->stopping = true;
  }
  writer->work.notify_one();
  if (writer->thread.joinable()) writer->thread.join();
}

void push_log(const AppState& state, std::string_view message) {
  LogCell& cell = *state.logs;
  LogWriter& writer = *cell.writer;
  std::unique_lock lock(writer.mutex);
  writer.pending.emplace_back(message);
  ++writer.pushed;
  if (!writer.thread.joinable()) {
    try {
      writer.thread = std::thread(write_lines, std::ref(cell));
    } catch (const std::system_error&) {
      // No thread to be had: the caller writes the line itself, still in
      // order, since pushing waits for this lock.
      std::vector<std::string> batch;
      batch.swap(writer.pending);
      append_batch(cell, writer, batch);
      writer.written += batch.size();
      writer.progress.notify_all();
      return;
    }
  }
  writer.work.notify_one();
}

bool wait_log_written(const AppState& state, std::chrono::milliseconds timeout) {
  LogWriter& writer = *state.logs->writer;
  std::unique_lock lock(writer.mutex);
  const std::uint64_t target = writer.pushed;
  return writer.progress.wait_for(lock, timeout, [&] { return writer.written >= target; });
}

std::string now_hms() {
  const ChildOutput out = run_program("date", {"+%H:%M:%S"});
  if (!out.ran || !is_valid_utf8(out.stdout_text)) return {};
  return std::string(trim_unicode_space(out.stdout_text));
}

std::string time_not_before(const std::string& now, const std::string& previous) {
  const int now_seconds = seconds_of(now), previous_seconds = seconds_of(previous);
  if (now_seconds < 0 || previous_seconds < 0) return now;
  const int back = previous_seconds - now_seconds;
  return back > 0 && back < 12 * 3600 ? previous : now;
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
