#pragma once
// How a relay starts its tasks so that none fails unseen. Asio's `detached`
// drops whatever escapes a task, and a relay whose accept loop, port sweep or
// certificate reload has quietly ended looks healthy while it no longer does
// its job.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <string_view>

namespace zorvane::kit {

// Starts `body`, a task that must run as long as the relay does. Should it
// ever end, by an exception or by returning, it writes one event line
// ({"event":"task-failed","task":TASK,"detail":WHY}) and one line on stderr
// ("PROGRAM: the TASK task failed: WHY; stopping"), and ends the process with
// status 1, so that a service manager starts the relay again (it restarts on
// failure). Restarting the task in place would hide a fault that would most
// likely come back.
void spawn_lifelong(boost::asio::io_context& io, std::string_view program, std::string_view task,
                    boost::asio::awaitable<void> body);

// For a task of one connection: what escaped it goes to stderr
// ("PROGRAM: connection task failed: WHAT"). The connection ends with it;
// the relay goes on.
void report_task_failure(std::string_view program, std::exception_ptr failure);

}  // namespace zorvane::kit
