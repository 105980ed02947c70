#pragma once
// Server mode's threads: each runs one asynchronous task to its end on a
// single-threaded event loop of its own, detached, owning everything it was
// handed.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <system_error>
#include <thread>

namespace zorvane {

// `make_task` is called on the new thread and returns the awaitable to run.
// When no thread or event loop can be had, the task simply does not run:
// server mode carries on with the devices it could serve.
template <class MakeTask>
void start_task_thread(MakeTask make_task) {
  try {
    std::thread([make_task = std::move(make_task)]() mutable {
      try {
        boost::asio::io_context io(1);
        // Only memory exhaustion can escape the task; rethrown here, it ends
        // the process, as a fatal error should.
        boost::asio::co_spawn(io, make_task(), [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
        io.run();
      } catch (const boost::system::system_error&) {
        // The event loop could not be created.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had right now.
  }
}

}  // namespace zorvane
