#pragma once
// Server mode, one device: keep it registered with the relay, reconnecting
// 3 s after every loss, until its agent is stopped. After each registration
// it opens the device's data connection once (agent_tunnel). The
// registration pings the relay when it has been quiet, so a connection that
// died half-open is found, logged and replaced like any other loss.
//
// A relay that carries adb traffic says so in its acknowledgement; then the
// agent keeps that many data connections ready for the relay to call into
// use, and each one called carries one remote adb connection to this
// machine's adb server, for this device only (device_carry).

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "adb/adb_server_address.hpp"
#include "adb/device_list.hpp"
#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_trust.hpp"
#include "sharing/grant_desk.hpp"

namespace zorvane {

// What every agent of one run shares.
struct AgentContext {
  std::string token;
  std::string relay_base;
  RelayTrustPtr trust;  // null: the system's roots and the relay's name
  AppState state;
  std::chrono::milliseconds connect_deadline;
  std::chrono::milliseconds keep_alive;  // the registration's pings
  AdbServerAddress adb;                  // where carried connections go
  // Where grant requests come from and their answers go; null: no grants.
  std::shared_ptr<GrantDesk> grants{};
};

// Runs on the server run's loop until `stop`, which ends its connection, its
// pause, its agent tunnels and whatever it carries.
boost::asio::awaitable<void> device_agent(StopSignalPtr stop, Device device, std::shared_ptr<const AgentContext> context);

}  // namespace zorvane
