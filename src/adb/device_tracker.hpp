#pragma once
// Following the adb server's device list: one run of `adb track-devices -l`
// as a child of ours, its listings handed over as they come. Running the
// adb tool (rather than speaking to the server ourselves) means it reaches
// whatever server `adb devices -l` reaches, by every variable adb honours
// (ANDROID_ADB_SERVER_PORT, ADB_SERVER_SOCKET, ...). Like any adb command it
// starts a server when none answers where it looks.
//
// Threading: one loop; everything here on it.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "adb/device_list.hpp"
#include "app/stop_signal.hpp"

namespace zorvane {

// Runs the tool once and calls `on_listing` with the ready devices of every
// listing it prints, in order. Ends when the tool ends (its server went
// away), when no listing has come within `first_listing_limit` of its start
// (a server that accepts and never answers), when its output cannot be read
// as listings, or at `stop` (no listing is handed on after it). The child is
// killed and reaped before this returns.
boost::asio::awaitable<void> track_devices(StopSignal& stop, std::function<void(DeviceList)> on_listing,
                                           std::chrono::steady_clock::duration first_listing_limit);

}  // namespace zorvane
