/*
 * Replays the relay's recorded events into a RelaySide summary of adb-client connections, and
 * polls that summary for tests. Every call to relay_side rebuilds it from the whole event list, so
 * nothing is cached between idle_at_relay, the waiters and each of their polls.
 */
#include "support/relay_side.hpp"

#include <string>

#include "support/wait.hpp"

namespace zorvane::test {

RelaySide relay_side(const RelayProcess& relay) {
  RelaySide side;
  for (const nlohmann::json& event : relay.events()) {
    // An event without "id" gets -1, and one without "event" gets an empty name that matches no
    // branch below.
    const long long id = event.value("id", -1LL);
    const std::string name = event.value("event", "");
    if (relay_event("open", {{"role", "adb-client"}})(event)) {
      side.opened.push_back(id);
      side.open.insert(id);
    } else if (name == "closed") {
      side.open.erase(id);
    } else if (name == "message") {
      // Any message's id lands here, including ids that were never recorded as adb-client opens.
      side.carrying.insert(id);
    }
  }
  return side;
}

std::size_t idle_at_relay(const RelayProcess& relay) {
  const RelaySide side = relay_side(relay);
  std::size_t n = 0;
  // For example, open {4,5,6} with carrying {5} gives 2.
  for (const long long id : side.open) n += side.carrying.count(id) == 0 ? 1 : 0;
  return n;
}

bool wait_ready_at_relay(const RelayProcess& relay, std::size_t count, std::chrono::seconds timeout) {
  return wait_until([&] { return idle_at_relay(relay) == count; }, timeout);
}

std::set<long long> wait_carrying(const RelayProcess& relay, std::chrono::seconds timeout) {
  // The carrying set is rebuilt once more after the wait, so it may hold more ids than the one
  // that ended the wait.
  wait_until([&] { return !relay_side(relay).carrying.empty(); }, timeout);
  return relay_side(relay).carrying;
}

}  // namespace zorvane::test
