#pragma once
// What server mode did for one serial, as the development relay and the
// event log recorded it. Read it only once the record holds what the test
// waits for (wait_until with a deadline): the relay's events and the log's
// lines come in on threads of their own.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "support/relay_process.hpp"

namespace zorvane::test {

struct AgentCounts {
  std::size_t registered = 0;  // register-acks the relay sent for the serial
  std::size_t live = 0;        // the serial's agent connections the relay has open
  std::size_t gone = 0;        // "SERIAL: 设备已断开" lines
  bool operator==(const AgentCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AgentCounts& counts);

inline constexpr AgentCounts NO_AGENT{0, 0, 0};
inline constexpr AgentCounts LIVE{1, 1, 0};     // registered once, its agent connection open
inline constexpr AgentCounts STOPPED{1, 0, 1};  // registered once, then stopped with its line
inline constexpr AgentCounts ENDED{1, 0, 0};    // registered once, closed by a stop of the run, no line

AgentCounts agent_counts(const RelayProcess& relay, const AppState& state, const std::string& serial);

inline const std::string OUTAGE_LINE = "adb 服务不可用，等待恢复";

// The counts of several serials, in their order, and the outage lines.
struct RunRecord {
  std::vector<AgentCounts> devices;
  std::size_t outages = 0;
  bool operator==(const RunRecord&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RunRecord& record);

RunRecord run_record(const RelayProcess& relay, const AppState& state, const std::vector<std::string>& serials);

// The most agent connections of `serial` the relay had open at once, over
// its whole record.
std::size_t most_live_agents(const RelayProcess& relay, const std::string& serial);

}  // namespace zorvane::test
