/*
 * Derives counts of agent connections from the relay's recorded events and the program's log. It
 * walks relay.events() in order, pairing each agent "open" for a serial with a later "closed"
 * carrying the same id.
 */
#include "support/agent_record.hpp"

#include <algorithm>
#include <set>

#include "support/wait.hpp"

namespace zorvane::test {
namespace {

// Only an agent-role open whose query object names this serial as deviceId counts; an open without
// a query object matches no serial.
bool opens_agent_of(const nlohmann::json& event, const std::string& serial) {
  if (!relay_event("open", {{"role", "agent"}})(event)) return false;
  const auto query = event.find("query");
  return query != event.end() && query->is_object() && query->value("deviceId", "") == serial;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AgentCounts& counts) {
  return out << "{registered " << counts.registered << ", live " << counts.live << ", gone " << counts.gone << "}";
}

AgentCounts agent_counts(const RelayProcess& relay, const AppState& state, const std::string& serial) {
  AgentCounts counts;
  std::set<long long> open;
  // Opens add their id and closes remove it, so the ids left at the end are the connections still
  // open; a close for an id never opened does nothing.
  for (const nlohmann::json& event : relay.events()) {
    if (relay_event("ack", {{"deviceId", serial}})(event)) ++counts.registered;
    if (opens_agent_of(event, serial)) open.insert(event.at("id").get<long long>());
    if (relay_event("closed")(event)) open.erase(event.at("id").get<long long>());
  }
  counts.live = open.size();
  for (const std::string& message : log_messages(state))
    if (message == serial + ": 设备已断开") ++counts.gone;
  return counts;
}

std::ostream& operator<<(std::ostream& out, const RunRecord& record) {
  for (std::size_t i = 0; i < record.devices.size(); ++i) out << "device " << i << " " << record.devices[i] << ", ";
  return out << record.outages << " outage lines";
}

RunRecord run_record(const RelayProcess& relay, const AppState& state, const std::vector<std::string>& serials) {
  RunRecord record;
  for (const std::string& serial : serials) record.devices.push_back(agent_counts(relay, state, serial));
  record.outages = count_log_prefix(state, OUTAGE_LINE);
  return record;
}

std::size_t most_live_agents(const RelayProcess& relay, const std::string& serial) {
  std::set<long long> open;
  std::size_t most = 0;
  // The peak is sampled right after each open: open 1, open 2, close 1, open 3 give sizes 1, 2, 1,
  // 2 and a result of 2.
  for (const nlohmann::json& event : relay.events()) {
    if (opens_agent_of(event, serial)) {
      open.insert(event.at("id").get<long long>());
      most = std::max(most, open.size());
    }
    if (relay_event("closed")(event)) open.erase(event.at("id").get<long long>());
  }
  return most;
}

}  // namespace zorvane::test
