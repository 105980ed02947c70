#pragma once
// Running an external program from an event loop: the loop goes on serving
// everything else while the child runs, and a child that hangs is killed when
// its time is up.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/child_process.hpp"

namespace zorvane {

// What run_program does, awaited on the current executor. When `time_limit`
// (counted from the start of the child) passes first, the child is killed and
// reaped, and the result has timed_out set and whatever it printed so far.
boost::asio::awaitable<ChildOutput> run_program_async(const std::string& program, const std::vector<std::string>& args,
                                                      std::chrono::steady_clock::duration time_limit);

// Waits for our child `pid` to end without holding up the loop, then reaps
// it (`status` as waitpid gives it). True once reaped.
boost::asio::awaitable<bool> reap_child(pid_t pid, int& status);

}  // namespace zorvane
