// Releasing the ports of devices that stopped coming, so that no owner holds
// a share of the range for good.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "relay_kit/event_line.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;

// Reads the wall clock rather than a steady one, because last-seen times are stored as seconds
// since the epoch and compared against this value.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> sweep_ports(Relay& relay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The cast happens before the multiply, so the product is 64-bit; with port-idle-days at 30,
    // cutoff is now minus 2,592,000 seconds.
    const std::int64_t cutoff = unix_now() - std::int64_t{relay.limits.port_idle_days} * 24 * 3600;
    std::vector<PortEntry> released;
    bool save = false;
    {
      std::lock_guard hold(relay.lock);
      // Any device whose agent is connected right now is kept, however old its last-seen time. The
      // rule allows the devices lock to be taken inside relay.lock, but not the other way round.
      released = relay.ports.release_unseen(
          cutoff, [&relay](const DeviceKey& key) { return relay.devices.agent(key).has_value(); });
      // A write happens when ports were released or when last-seen times are still pending. The
      // flag is cleared under the lock, so a registration that comes after this point sets it
      // again.
      save = relay.state && (!released.empty() || relay.seen_unsaved);
      if (save) relay.seen_unsaved = false;
    }
    // Events are emitted only after the guard has gone out of scope, so no logging happens under
    // the lock.
    for (const PortEntry& entry : released)
      kit::emit_event({{"event", "port-released"}, {"port", entry.port}, {"deviceId", entry.key.device_id},
                       {"token", short_hash(entry.key.token)}, {"lastSeen", entry.last_seen},
                       {"reason", "unseen for port-idle-days"}});
    if (save) {
      // The lock is handed to the writer rather than held here, because a lock_guard must not span
      // a co_await.
      const Error error = co_await relay.state->save(relay.ports, relay.grants, relay.lock);
      if (error) kit::emit_event({{"event", "state-failed"}, {"path", relay.state->path()}, {"detail", error.detail}});
    }
    timer.expires_after(PORT_SWEEP_INTERVAL);
    boost::system::error_code ec;
    // Errors are redirected into ec and ignored, so a failed or cancelled wait does not throw; the
    // loop simply sweeps again.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace zorvane::relay_server
