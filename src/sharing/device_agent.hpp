#pragma once
// Server mode, one device: keep it registered with the relay while server mode
// is on, reconnecting 3 s after every loss. A stop reaches an open connection
// within a fraction of a second even when the relay never speaks; the agent
// then closes it and ends.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/app_state.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

// Body of the device thread: builds the agent URL and starts the detached agent
// thread, which runs device_agent on an io_context of its own.
void share_device(std::string serial, std::string model, std::string token, AppState state,
                  std::string relay_base = std::string(RELAY_BASE));

boost::asio::awaitable<void> device_agent(std::string agent_url, std::string serial, std::string model,
                                          std::string token, AppState state, std::string relay_base);

}  // namespace zorvane
