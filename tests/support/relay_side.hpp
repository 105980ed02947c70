#pragma once
// Client mode's relay connections as the development relay's record shows
// them: which opened, which are still open, which carried anything.

#include <chrono>
#include <cstddef>
#include <set>
#include <vector>

#include "support/relay_process.hpp"

namespace zorvane::test {

struct RelaySide {
  std::vector<long long> opened;  // adb-client connections, in the order they opened
  std::set<long long> open;       // ... of which still open
  std::set<long long> carrying;   // ... that sent at least one message
};

RelaySide relay_side(const RelayProcess& relay);

// Connections client mode holds ready, as the relay sees them: open and
// nothing sent on them yet.
std::size_t idle_at_relay(const RelayProcess& relay);

// Waits until exactly `count` connections are held ready at the relay (three
// is what client mode keeps while nothing is asked of it); true when that
// came within `timeout`.
bool wait_ready_at_relay(const RelayProcess& relay, std::size_t count = 3,
                         std::chrono::seconds timeout = std::chrono::seconds(30));

// The connections that carried something, once there is one: the relay may
// record a client's message after its answer has come back. Empty when none
// came within `timeout`.
std::set<long long> wait_carrying(const RelayProcess& relay, std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace zorvane::test
