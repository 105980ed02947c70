#pragma once
// Server mode: after each registration, open the device's data connection once
// (retrying every 2 s until the agent or the run is stopped), log it ready and
// close it.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "sharing/stoppable.hpp"

namespace zorvane {

// Runs on the server run's loop; `control` is how a stop reaches it.
boost::asio::awaitable<void> agent_tunnel(std::shared_ptr<Stoppable> control, std::string adb_agent_url,
                                          std::string serial, AppState state);

}  // namespace zorvane
