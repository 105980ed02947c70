#pragma once
// Server mode, one remote adb connection that the relay has called into use
// on one of a device's ready data connections: joined to this machine's adb
// server through the scope guard, so that it reaches the shared device and
// nothing else of this machine. Each request the guard refuses leaves one
// line in the event log, with the serial and the request.
//
// Threading: the server run's loop.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "adb/adb_server_address.hpp"
#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/ready_relay.hpp"
#include "sharing/reverse_host.hpp"

namespace zorvane {

// Carries until either side ends, or until `stop` (the device's agent
// stopping) closes both ends. The relay side ends too when its link is lost
// (the connection's keep-alive gave up, or the relay ended it because the
// remote client's link was lost): the adb connection is then closed.
// A connection the relay marks as an own-adb endpoint's (carry-from) may
// set reverses on the device, through `reverses` (null: none at all).
boost::asio::awaitable<void> carry_device_traffic(std::shared_ptr<ReadyRelay> relay, std::string serial,
                                                  AdbServerAddress adb, AppState state, StopSignalPtr stop,
                                                  std::shared_ptr<ReverseHost> reverses = nullptr);

// A request text fit for one log line: control characters and bytes that are
// not printable ASCII written as \xHH, cut to `limit` characters.
std::string printable_request(std::string_view request, std::size_t limit = 120);

}  // namespace zorvane
