/*
 * Keeps the device tracker running until the run's stop, pausing between tries, and hands each
 * listing to the agent set through take_listing. When the tracker returns, an outage begins, once
 * per outage: stops are held and the outage count rises. The next listing starts a grace task
 * tagged with that count, which lifts the hold and reapplies the latest listing only if no later
 * outage has begun.
 */
#include "sharing/device_follower.hpp"

#include <boost/asio/co_spawn.hpp>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"

namespace zorvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> end_grace(std::shared_ptr<DeviceFollower> follower, std::uint64_t outage) {
  // Awaited on a line of its own: g++ 12 built a co_await inside || into an
  // illegal instruction here.
  const bool waited = co_await follower->agents->stop->pause(follower->times.grace);
  // A later outage holds stops until its own grace period has passed.
  if (!waited || follower->outages != outage || follower->in_outage) co_return;
  follower->holding_stops = false;
  follow_listing(*follower->agents, follower->latest, true);
}

void take_listing(const std::shared_ptr<DeviceFollower>& follower, DeviceList ready) {
  if (follower->agents->stop->stopped()) return;
  if (follower->in_outage) {
    follower->in_outage = false;
    asio::co_spawn(follower->agents->stop->executor(), end_grace(follower, follower->outages), rethrow_failure);
  }
  follower->latest = std::move(ready);
  // While stops are held, a listing can only add agents; the end of grace reapplies the latest one
  // with stops allowed.
  follow_listing(*follower->agents, follower->latest, !follower->holding_stops);
}

}  // namespace

asio::awaitable<void> follow_devices(std::shared_ptr<DeviceFollower> follower) {
  const auto on_listing = [follower](DeviceList ready) { take_listing(follower, std::move(ready)); };
  StopSignal& stop = *follower->agents->stop;
  while (!stop.stopped()) {
    co_await track_devices(stop, on_listing, follower->times.first_listing_limit);
    if (stop.stopped()) break;
    if (!follower->in_outage) {
      follower->in_outage = true;
      follower->holding_stops = true;
      ++follower->outages;
      push_log(follower->agents->context->state, "adb 服务不可用，等待恢复");
    }
    if (!co_await stop.pause(follower->times.tracker_retry)) break;
  }
}

}  // namespace zorvane
