#pragma once
// Waiting on an observable condition with a deadline, instead of sleeping.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace zorvane::test {

// Polls `ready` every few milliseconds (or every `interval`, for a check
// that costs a request or a child process) until it holds or `timeout`
// passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// The log lines of `state`, oldest first, once every line pushed so far is in.
std::vector<std::string> log_lines(const AppState& state);

// Log messages with the "time | " prefix removed.
std::vector<std::string> log_messages(const AppState& state);

// Waits until some message equals `message`; true when it appeared in time.
bool wait_for_log(const AppState& state, const std::string& message, std::chrono::milliseconds timeout);

// How many messages start with `prefix`.
std::size_t count_log_prefix(const AppState& state, const std::string& prefix);

}  // namespace zorvane::test
