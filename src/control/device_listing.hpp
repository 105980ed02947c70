#pragma once
// The device listing that the control page shows and that start-server uses.
// At most one `adb devices -l` runs at a time; a request that comes while one
// runs waits for that one's result, and no request waits longer than the
// listing's time limit. Lives on the control server's loop, used only there.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adb/device_list.hpp"
#include "app/app_state.hpp"

namespace zorvane {

struct SharedListing {
  SharedListing(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
      : time_limit(limit), finished(executor) {}
  std::chrono::steady_clock::duration time_limit;
  bool running = false;
  bool last_timed_out = false;  // so that an outage is logged once
  bool adb_missing = false;     // the last listing found no adb program; logged once until found
  DeviceList latest;
  boost::asio::steady_timer finished;  // waited on while a listing runs; cancelled when it ends
};

// The devices as a listing started now, or the one already running, finds
// them. A listing that times out gives no devices and logs "adb 设备列表超时",
// once until a listing finishes in time again; one that finds no adb program
// logs "未找到 adb 程序", once until adb is there again.
boost::asio::awaitable<DeviceList> current_devices(SharedListing& listing, const AppState& state);

}  // namespace zorvane
