/*
 * Gives a relay two completion handlers for co_spawn: one turns any end of a lifelong task into an
 * event line, a stderr line and exit status 1, and the other reports an exception that escaped a
 * connection's task on stderr. Both get the exception's text from what_of.
 */
#include "relay_kit/relay_tasks.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <iostream>

#include "relay_kit/event_line.hpp"

namespace zorvane::kit {
namespace {

std::string what_of(std::exception_ptr failure) {
  try {
    // Rethrowing is the only way to reach the stored exception; one not derived from
    // std::exception gets a fixed text.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

void spawn_lifelong(boost::asio::io_context& io, std::string_view program, std::string_view task,
                    boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(io, std::move(body),
                        [program = std::string(program), task = std::string(task)](std::exception_ptr failure) {
                          // A null pointer means the body returned normally, which for a lifelong
                          // task counts as failure too.
                          const std::string why = failure ? what_of(failure) : "it ended";
                          emit_event({{"event", "task-failed"}, {"task", task}, {"detail", why}});
                          std::cerr << program << ": the " << task << " task failed: " << why << "; stopping"
                                    << std::endl;
                          // As on a stop signal: the connections are many small
                          // tasks, and unwinding each would only delay the exit.
                          std::fflush(stdout);
                          ::_exit(1);
                        });
}

void report_task_failure(std::string_view program, std::exception_ptr failure) {
  // A connection task that returned normally passes a null pointer and is not reported.
  if (!failure) return;
  std::cerr << program << ": connection task failed: " << what_of(failure) << std::endl;
}

}  // namespace zorvane::kit
