#pragma once
// Server mode's agents, one per serial: a device that becomes ready gets an
// agent, one that leaves the list or stops being ready has its agent
// stopped, and one that comes back gets a new agent. The run's loop owns the
// set and uses it only there.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adb/device_list.hpp"
#include "app/app_state.hpp"
#include "sharing/device_agent.hpp"

namespace zorvane {

// What a listing asks of the agents running for `running` (serials, sorted).
struct AgentChanges {
  DeviceList start;                // ready and without an agent; each serial once, first line's model
  std::vector<std::string> stop;   // with an agent, and not ready in the listing
};

// Pure. With `allow_stops` false (a grace period) nothing is stopped.
AgentChanges plan_agent_changes(const std::vector<std::string>& running, const DeviceList& ready, bool allow_stops);

struct AgentSet {
  AgentSet(boost::asio::any_io_executor executor, std::string token, AppState state, std::string relay_base)
      : executor(std::move(executor)), token(std::move(token)), state(std::move(state)),
        relay_base(std::move(relay_base)) {}
  boost::asio::any_io_executor executor;  // the run's loop
  std::string token;
  AppState state;
  std::string relay_base;
  std::map<std::string, std::shared_ptr<DeviceAgent>> agents;  // live ones, by serial
  bool stopped = false;                                        // the run is stopping: no new agent
};

// Starts an agent for each device that has none (the same agent as at the
// start of server mode).
void start_agents(AgentSet& set, const DeviceList& devices);

// Brings the agents in line with a listing of ready devices: new ones get
// agents, and (with `allow_stops`) the agents of serials not in it are
// stopped, each with the line "SERIAL: 设备已断开".
void follow_listing(AgentSet& set, const DeviceList& ready, bool allow_stops);

// Stops every agent without a word; nothing is started afterwards.
void stop_all_agents(AgentSet& set) noexcept;

}  // namespace zorvane
