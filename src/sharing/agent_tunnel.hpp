#pragma once
// Server mode: after each registration, open the device's data connection once
// (retrying every 2 s while server mode is on), log it ready and close it.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/app_state.hpp"

namespace zorvane {

// Starts a detached thread that runs agent_tunnel on an io_context of its own.
void start_agent_tunnel(std::string adb_agent_url, std::string serial, AppState state);

boost::asio::awaitable<void> agent_tunnel(std::string adb_agent_url, std::string serial, AppState state);

}  // namespace zorvane
