#pragma once
// The remote device in the user's own adb server: once the remote port is
// known to lead to exactly one ready device, a device endpoint opens on
// 127.0.0.1 and `adb connect` adds it to the server the adb tool reaches by
// default. `adb track-devices` watches that server: when it restarts (or
// loses the device) the device is connected again. The device follows the
// device host (device_watch): when the device host goes, the endpoint's
// connections close and new ones wait unanswered, so the local server shows
// the device offline and fails commands at once; when it is back they are
// answered, and the device is connected again. The joined address stays the
// same for the whole run. At the run's stop the endpoint closes and `adb
// disconnect` takes the device away.
//
// Log: "已加入本机 adb：127.0.0.1:PORT" once; when the port leads to no ready
// device or to several, one line saying why and that only the client port
// serves; "远程设备离线：127.0.0.1:PORT" and "远程设备已恢复：127.0.0.1:PORT"
// once per change; "远程打开失败：" and the reason once per run of streams
// that could not be opened.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"
#include "remote/device_watch.hpp"
#include "remote/endpoint_session.hpp"

namespace zorvane {

// What the join has learnt of its device. `state`: "connecting", "device"
// (ready in the user's adb, its device host there), "offline" (joined, but
// not ready now) or "not-joined" (it cannot be joined; `note` says why).
struct JoinNews {
  std::string serial{};   // as the device host names it, once known
  std::string address{};  // the endpoint's, once it has one
  std::string state = "connecting";
  std::string note{};
  bool operator==(const JoinNews&) const = default;
};

struct OwnAdbSettings {
  std::chrono::milliseconds open_deadline = OPEN_DEADLINE;
  std::chrono::milliseconds probe_spacing = PROBE_SPACING;
  // The client connections' settings, for the ones kept ready for streams
  // the device opens toward us (its reverses); no URL: reverses are refused
  // here as before.
  PoolSettings reverse_pool{};
  // Told, on the run's loop, whenever what the user's adb would show of the
  // device changes (JoinNews), for the page.
  std::function<void(const JoinNews&)> on_news{};
};

// Ends after the stop, once the device has been disconnected. `client_port`
// 0: no client port serves this device (one of several).
boost::asio::awaitable<void> join_own_adb(RelayPoolPtr relays, AppState state, StopSignalPtr stop,
                                          std::uint16_t client_port, OwnAdbSettings settings = {});

}  // namespace zorvane
