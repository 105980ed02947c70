#pragma once
// Server mode: after each registration, open the device's data connection once
// (retrying every 2 s until the agent or the run is stopped), log it ready and
// close it.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_trust.hpp"

namespace zorvane {

// Runs on the server run's loop until it has opened the connection once, or
// until `stop`.
boost::asio::awaitable<void> agent_tunnel(StopSignalPtr stop, std::string adb_agent_url, std::string serial,
                                          AppState state, std::chrono::milliseconds connect_deadline,
                                          RelayTrustPtr trust);

}  // namespace zorvane
