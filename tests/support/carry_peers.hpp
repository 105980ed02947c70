#pragma once
// The peers of zorvane-relay, played with the app's own relay client API: a
// device host's agent and data connections, and clients. Everything runs as
// coroutines on one loop of the test's (run_scenario).

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "link/relay_connection.hpp"
#include "support/relay_client.hpp"
#include "support/run_to_end.hpp"

namespace zorvane::test {

struct AgentPeer {
  RelayConnectionPtr connection;  // null when connecting failed
  std::string ack;                // the register-ack's text
  std::string error;              // why there is none
};

// Connects as a device host's agent, registers `serial`, and waits for the
// register-ack.
boost::asio::awaitable<AgentPeer> register_agent(std::string base, std::string serial, std::string token);

// The next text message of `connection`; empty with `error` set at its end.
boost::asio::awaitable<std::string> next_text(RelayConnection& connection, std::string& error);

// A ready data connection of `serial`: the adb-agent upgrade, then carry-ready.
boost::asio::awaitable<RelayConnectResult> open_ready(std::string base, std::string serial, std::string token);

}  // namespace zorvane::test
