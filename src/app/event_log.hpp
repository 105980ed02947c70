#pragma once
// The event log shown on the control page: at most LOG_LINE_LIMIT lines of
// "HH:MM:SS | message", oldest first. Any thread may append.
//
// The time comes from the `date` program, and starting a program takes
// milliseconds: too long to hold an event loop or the log's lock for. So
// push_log only queues the message; a writer thread of the log's own takes
// the time once for everything queued, and appends the lines in the order
// they were pushed, with times that never go back.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace zorvane {

inline constexpr std::size_t LOG_LINE_LIMIT = 300;

// Queues "time | message"; the line appears shortly after, the oldest line
// going once there are more than LOG_LINE_LIMIT. Never blocks on `date`.
void push_log(const AppState& state, std::string_view message);

// Waits until every line pushed before the call has been appended (or until
// `timeout`). The control server calls it before showing the page an action
// answers with, so that the page holds the action's own line.
bool wait_log_written(const AppState& state, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The local time of day from the `date` program, "HH:MM:SS"; empty when it
// cannot be had.
std::string now_hms();

// A time for the line after one stamped `previous`: `now`, unless `now` reads
// earlier (the clock was set back, or two `date` runs raced), then `previous`.
// A jump back of twelve hours or more is the day turning over, not a step back.
std::string time_not_before(const std::string& now, const std::string& previous);

// All lines appended so far, oldest first, joined with "\n" (none after the last).
std::string join_logs(const AppState& state);

}  // namespace zorvane
