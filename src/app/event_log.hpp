#pragma once
// The event log shown on the control page: at most LOG_LINE_LIMIT lines of
// "HH:MM:SS | message", oldest first. Any thread may append.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace zorvane {

inline constexpr std::size_t LOG_LINE_LIMIT = 300;

// Appends "time | message", dropping the oldest line beyond the limit. Takes the
// time while holding the log lock, so line order and time order agree.
void push_log(const AppState& state, std::string_view message);

// The local time of day from the `date` program, "HH:MM:SS"; empty when it
// cannot be had.
std::string now_hms();

// All lines, oldest first, joined with "\n" (none after the last).
std::string join_logs(const AppState& state);

}  // namespace zorvane
