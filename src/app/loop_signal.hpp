#pragma once
// A wake-up for coroutines of one single-threaded loop (or of one strand).
// A waiter checks its condition, waits, and checks again after each notify:
// a notify with nobody waiting is lost, which is harmless because nothing
// runs between a check and the wait that follows it on the same loop.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvane {

struct LoopSignal {
  explicit LoopSignal(const boost::asio::any_io_executor& executor)
      : timer(executor, boost::asio::steady_timer::time_point::max()) {}

  // The timer never expires by itself: only notify() ends a wait.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  void notify() { timer.cancel(); }

  boost::asio::steady_timer timer;
};

}  // namespace zorvane
