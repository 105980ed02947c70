#pragma once
// Adding a device endpoint to this machine's own adb server, and taking it
// away again, with the adb tool: `adb connect HOST:PORT`, `adb disconnect
// HOST:PORT`. The tool reaches the server it reaches by default, by every
// variable it honours (ANDROID_ADB_SERVER_PORT, ADB_SERVER_SOCKET), as
// adb_server_address reads them; like any adb command it starts a server
// when none answers.
//
// Threading: awaited on any loop; the loop goes on while the tool runs.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace zorvane {

// A server that must start first answered within a second here; one that
// accepts and never answers would hold the tool for ever.
inline constexpr std::chrono::seconds ADB_CONNECT_TIME_LIMIT{10};

struct AdbConnectResult {
  bool ok = false;     // the tool ran and said connected (or already connected)
  std::string output;  // what it printed, for the log when not ok
};

boost::asio::awaitable<AdbConnectResult> adb_connect(std::string address);

// True when the tool ran and exited 0.
boost::asio::awaitable<bool> adb_disconnect(std::string address);

// `adb -s ADDRESS reverse DEVICE_SIDE HOST_SIDE`: a reverse set again through
// the server, which must relay it itself to accept the device's streams.
// True when the tool ran and exited 0.
boost::asio::awaitable<bool> adb_reverse(std::string address, std::string device_side, std::string host_side);

}  // namespace zorvane
