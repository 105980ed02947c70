#include "sharing/device_follower.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"

namespace zorvane {

namespace asio = boost::asio;

namespace {

// Waits `pause` on `timer` unless stopped first. True when it may go on.
asio::awaitable<bool> pause_unless_stopped(DeviceFollower& follower, asio::steady_timer& timer,
                                           std::chrono::steady_clock::duration pause) {
  if (follower.stopped) co_return false;
  timer.expires_after(pause);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return !follower.stopped;
}

asio::awaitable<void> end_grace(std::shared_ptr<DeviceFollower> follower, std::uint64_t outage) {
  // Awaited on a line of its own: g++ 12 built a co_await inside || into an
  // illegal instruction here.
  const bool waited = co_await pause_unless_stopped(*follower, follower->grace, follower->times.grace);
  // A later outage holds stops until its own grace period has passed.
  if (!waited || follower->outages != outage || follower->in_outage) co_return;
  follower->holding_stops = false;
  follow_listing(*follower->agents, follower->latest, true);
}

void take_listing(const std::shared_ptr<DeviceFollower>& follower, DeviceList ready) {
  if (follower->stopped) return;
  if (follower->in_outage) {
    follower->in_outage = false;
    asio::co_spawn(follower->grace.get_executor(), end_grace(follower, follower->outages), rethrow_failure);
  }
  follower->latest = std::move(ready);
  follow_listing(*follower->agents, follower->latest, !follower->holding_stops);
}

}  // namespace

asio::awaitable<void> follow_devices(std::shared_ptr<DeviceFollower> follower) {
  const auto on_listing = [follower](DeviceList ready) { take_listing(follower, std::move(ready)); };
  while (!follower->stopped) {
    co_await track_devices(follower->tracker, on_listing, follower->times.first_listing_limit);
    if (follower->stopped) break;
    if (!follower->in_outage) {
      follower->in_outage = true;
      follower->holding_stops = true;
      ++follower->outages;
      push_log(follower->agents->state, "adb 服务不可用，等待恢复");
    }
    if (!co_await pause_unless_stopped(*follower, follower->retry, follower->times.tracker_retry)) break;
  }
}

void stop_following(DeviceFollower& follower) noexcept {
  follower.stopped = true;
  stop_tracker(follower.tracker);
  follower.retry.cancel();
  follower.grace.cancel();
}

}  // namespace zorvane
