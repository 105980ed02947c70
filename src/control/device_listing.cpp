/*
 * Runs at most one adb device listing at a time: the first caller lists and stores the result,
 * while later callers wait on the shared timer until the listing ends, then return that same
 * result.
 */
#include "control/device_listing.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/event_log.hpp"

namespace zorvane {

namespace asio = boost::asio;

asio::awaitable<DeviceList> current_devices(SharedListing& listing, const AppState& state) {
  if (listing.running) {
    boost::system::error_code ignored;
    co_await listing.finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return listing.latest;
  }
  listing.running = true;
  // Never expires, so waiters wake only from the cancel below.
  listing.finished.expires_at(asio::steady_timer::time_point::max());
  DeviceListing found = co_await list_devices(listing.time_limit);
  // Logs only on a change of state, so repeated timeouts log once.
  if (found.timed_out && !listing.last_timed_out) push_log(state, "adb 设备列表超时");
  listing.last_timed_out = found.timed_out;
  if (found.adb_missing && !listing.adb_missing) push_log(state, "未找到 adb 程序");
  listing.adb_missing = found.adb_missing;
  listing.latest = std::move(found.devices);
  listing.running = false;
  listing.finished.cancel();
  co_return listing.latest;
}

}  // namespace zorvane
