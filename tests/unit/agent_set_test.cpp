// Which agents a listing starts and stops.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharing/agent_set.hpp"

namespace zorvane {
namespace {

using Serials = std::vector<std::string>;

// Each row gives the serials whose agents already run, the ready listing and whether stops are
// allowed, and then the expected starts and stops. The rows show that starts keep listing order,
// that a serial listed twice starts once with the model from its first line, and that with
// allow_stops false nothing is stopped. An empty listing then changes nothing, while with stops
// allowed it stops every running agent.
TEST(PlanAgentChanges, OneAgentPerReadySerial) {
  const struct {
    const char* name;
    Serials running;
    DeviceList ready;
    bool allow_stops;
    DeviceList start;
    Serials stop;
  } cases[] = {
      {"the first listing of a run", {}, {{"A", "M"}, {"B", "N"}}, true, {{"A", "M"}, {"B", "N"}}, {}},
      {"a device comes", {"A"}, {{"A", "M"}, {"B", "N"}}, true, {{"B", "N"}}, {}},
      {"nothing changed", {"A", "B"}, {{"B", "N"}, {"A", "M"}}, true, {}, {}},
      {"a device goes (or is not ready: it is not in the ready list)", {"A", "B"}, {{"B", "N"}}, true, {}, {"A"}},
      {"every device goes", {"A", "B"}, {}, true, {}, {"A", "B"}},
      {"one goes while another comes", {"A"}, {{"B", "N"}}, true, {{"B", "N"}}, {"A"}},
      {"a serial listed twice gets one agent, with the first line's model",
       {}, {{"A", "M"}, {"A", "other"}}, true, {{"A", "M"}}, {}},
      {"a serial listed twice that runs already", {"A"}, {{"A", "M"}, {"A", "M"}}, true, {}, {}},
      {"in a grace period nothing stops", {"A", "B"}, {{"C", "O"}}, false, {{"C", "O"}}, {}},
      {"in a grace period an empty listing changes nothing", {"A"}, {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    const AgentChanges changes = plan_agent_changes(c.running, c.ready, c.allow_stops);
    // Both results are compared as ordered vectors. In "every device goes", for example, the stops
    // must come back as A then B, the order in which they ran.
    EXPECT_EQ(changes.start, c.start) << c.name;
    EXPECT_EQ(changes.stop, c.stop) << c.name;
  }
}

}  // namespace
}  // namespace zorvane
