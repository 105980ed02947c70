/*
 * Turns a listing of ready devices into agents to start and stop, and applies that to the map from
 * serial to per-agent stop. follow_listing plans with plan_agent_changes, stops and erases the
 * named agents, then passes the rest to start_agents, which spawns device_agent under a child of
 * the run's stop.
 */
#include "sharing/agent_set.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <set>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"

namespace zorvane {

namespace asio = boost::asio;

AgentChanges plan_agent_changes(const std::vector<std::string>& running, const DeviceList& ready, bool allow_stops) {
  AgentChanges changes;
  std::set<std::string> listed;
  for (const Device& device : ready) {
    if (!listed.insert(device.serial).second) continue;
    // binary_search needs `running` sorted; follow_listing passes the map's keys, which are.
    if (!std::binary_search(running.begin(), running.end(), device.serial)) changes.start.push_back(device);
  }
  if (allow_stops)
    for (const std::string& serial : running)
      if (!listed.contains(serial)) changes.stop.push_back(serial);
  return changes;
}

void start_agents(AgentSet& set, const DeviceList& devices) {
  if (set.stop->stopped()) return;
  for (const Device& device : devices) {
    if (set.agents.contains(device.serial)) continue;
    // Client mode put it there: sharing it would carry the remote device
    // back through the relay.
    if (is_joined(set.context->state, device.serial)) continue;
    // A child of the run's stop, so stopping the run stops this agent too.
    StopSignalPtr agent = make_child_stop(set.stop);
    set.agents.emplace(device.serial, agent);
    asio::co_spawn(set.stop->executor(), device_agent(std::move(agent), device, set.context), rethrow_failure);
  }
}

void follow_listing(AgentSet& set, const DeviceList& ready, bool allow_stops) {
  if (set.stop->stopped()) return;
  std::vector<std::string> running;
  for (const auto& [serial, agent] : set.agents) running.push_back(serial);  // a map's keys come sorted
  DeviceList own = ready;
  // Joined serials leave the listing here, so with allow_stops an agent still running for one is
  // stopped.
  std::erase_if(own, [&](const Device& device) { return is_joined(set.context->state, device.serial); });
  const AgentChanges changes = plan_agent_changes(running, own, allow_stops);
  for (const std::string& serial : changes.stop) {
    const auto it = set.agents.find(serial);
    // Every serial in changes.stop came from the map's keys, so find succeeds.
    it->second->stop();
    set.agents.erase(it);
    push_log(set.context->state, serial + ": 设备已断开");
  }
  start_agents(set, changes.start);
}

}  // namespace zorvane
