#pragma once
// What a stop must reach in one activity of server mode's run: the relay
// connection it has open or is making, and its pause between attempts. Lives
// on the run's loop and is used only there.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "relay/relay_connection.hpp"

namespace zorvane {

struct Stoppable {
  explicit Stoppable(const boost::asio::any_io_executor& executor) : pause(executor) {}
  bool stopped = false;
  RelayConnectionPtr connection;  // open or being made; null between attempts
  boost::asio::steady_timer pause;
};

// Closes the connection (no closing handshake) and ends the pause; the
// activity sees `stopped` when it resumes and ends without a word.
inline void stop_activity(Stoppable& activity) noexcept {
  activity.stopped = true;
  if (activity.connection) relay_abort(*activity.connection);
  activity.pause.cancel();
}

// Waits `pause` unless the activity is stopped first. True when it may go on.
inline boost::asio::awaitable<bool> pause_unless_stopped(Stoppable& activity,
                                                         std::chrono::steady_clock::duration pause) {
  if (activity.stopped) co_return false;
  activity.pause.expires_after(pause);
  boost::system::error_code ignored;
  co_await activity.pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  co_return !activity.stopped;
}

}  // namespace zorvane
