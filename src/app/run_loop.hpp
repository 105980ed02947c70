#pragma once
// The event loop of one run of a mode, on a thread of its own. Everything the
// run starts (agents, tunnels, the listener) is a coroutine on this loop and
// every I/O object it uses was made here, so none of them needs a lock. The
// thread ends when the loop runs out of work: after a stop, once the last
// activity has finished.
//
// Threading: start, finished, try_join and wait_stopped are for the run's
// owner (one thread); the loop's own thread only runs handlers.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace zorvane {

// Completion handler for the activities of a run. Each handles its own
// errors, so only memory exhaustion can escape one; rethrown, it leaves the
// loop's thread and ends the process, as a fatal error should (Asio's
// `detached` would drop it silently).
inline void rethrow_failure(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

class RunLoop {
 public:
  RunLoop();
  // A loop that has not finished is stopped where it stands and joined; its
  // pending handlers (coroutine frames) are destroyed with the io_context.
  // Owners stop a run and let it finish first; this is the last resort.
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the loop on a new thread. Work must have been posted or spawned
  // first, or the thread ends at once. False when no thread can be had.
  bool start();

  // The loop has run out of work (the thread has ended or is about to).
  bool finished() const;
  // Joins the thread if the loop has finished; never waits for a live run.
  // True once joined (also when the loop never started).
  bool try_join();
  // Waits up to `timeout` for the loop to finish, then joins it: the run's
  // "stopped" signal. True when it has stopped.
  bool wait_stopped(std::chrono::milliseconds timeout);

 private:
  boost::asio::io_context io_{1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
};

}  // namespace zorvane
