#pragma once
// Server mode, one device: keep it registered with the relay, reconnecting
// 3 s after every loss, until its agent is stopped. After each registration
// it opens the device's data connection once (agent_tunnel).

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "adb/device_list.hpp"
#include "app/app_state.hpp"
#include "sharing/stoppable.hpp"

namespace zorvane {

// One device's agent as its run sees it: the agent's own connection and pause,
// and the agent tunnels it has started. Lives on the run's loop.
struct DeviceAgent {
  explicit DeviceAgent(const boost::asio::any_io_executor& executor) : self(executor) {}
  Stoppable self;
  std::vector<std::weak_ptr<Stoppable>> tunnels;  // ended ones are dropped as new ones come
};

// Runs on the server run's loop until stop_device_agent.
boost::asio::awaitable<void> device_agent(std::shared_ptr<DeviceAgent> agent, Device device, std::string token,
                                          AppState state, std::string relay_base);

// Stops the agent and every agent tunnel it started: connections are closed,
// pauses end, and nothing more is logged. Call on the run's loop.
void stop_device_agent(DeviceAgent& agent) noexcept;

}  // namespace zorvane
