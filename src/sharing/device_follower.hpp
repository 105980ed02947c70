#pragma once
// Server mode follows the adb server's device list while it runs: the list
// comes from `adb track-devices -l` (adb/device_tracker), and each listing
// brings the agents in line with it (sharing/agent_set).
//
// When the adb server goes away (killed, restarted, crashed) the agents keep
// running: the tool is started again every 3 s, and one line per outage
// says so. A server that comes back does not list at once what it listed
// before (devices added with `adb connect` are gone, USB devices may show
// offline for a while), so after an outage a listing only adds agents, and
// the ones whose serial is still absent or not ready 10 s after the first
// listing are stopped then.
//
// Threading: one run's loop; everything here on it.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "adb/device_tracker.hpp"
#include "sharing/agent_set.hpp"

namespace zorvane {

struct FollowTimes {
  std::chrono::steady_clock::duration tracker_retry = std::chrono::seconds(3);
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
  // An adb that must first start its server answered in well under a second
  // here; one whose server accepts and never answers would wait for ever.
  std::chrono::steady_clock::duration first_listing_limit = std::chrono::seconds(5);
};

struct DeviceFollower {
  DeviceFollower(std::shared_ptr<AgentSet> agent_set, FollowTimes t) : agents(std::move(agent_set)), times(t) {}
  std::shared_ptr<AgentSet> agents;  // their stop, the run's, is the follower's too
  FollowTimes times;
  bool in_outage = false;      // the tool ended or never answered; no listing since
  bool holding_stops = false;  // from an outage until its grace period has passed
  std::uint64_t outages = 0;   // tells a grace period which outage it follows
  DeviceList latest;           // the last listing, for the end of a grace period
};

// Follows the device list until the run's stop, which kills the tool and
// ends the pauses.
boost::asio::awaitable<void> follow_devices(std::shared_ptr<DeviceFollower> follower);

}  // namespace zorvane
