#pragma once
// Server mode's agents, one per serial: a device that becomes ready gets an
// agent, one that leaves the list or stops being ready has its agent
// stopped, and one that comes back gets a new agent. The run's loop owns the
// set and uses it only there.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adb/device_list.hpp"
#include "app/stop_signal.hpp"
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
  AgentSet(StopSignalPtr run_stop, std::shared_ptr<const AgentContext> agent_context)
      : stop(std::move(run_stop)), context(std::move(agent_context)) {}
  StopSignalPtr stop;  // the run's: once stopped, no new agent
  std::shared_ptr<const AgentContext> context;
  std::map<std::string, StopSignalPtr> agents;  // live ones by serial, each with its own stop
};

// Starts an agent for each device that has none (the same agent as at the
// start of server mode).
void start_agents(AgentSet& set, const DeviceList& devices);

// Brings the agents in line with a listing of ready devices: new ones get
// agents, and (with `allow_stops`) the agents of serials not in it are
// stopped, each with the line "SERIAL: 设备已断开".
void follow_listing(AgentSet& set, const DeviceList& ready, bool allow_stops);

}  // namespace zorvane
