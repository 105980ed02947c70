#pragma once
// Following the device host from the client side, so that the device joined
// to the user's adb goes offline when the device host goes and comes back
// with it. One carried connection asks the device host's adb server to track
// its devices (`host:track-devices-l`; its scope guard cuts each listing down
// to the shared device). While that connection lasts, each listing says
// whether the device is ready there. When it ends, a fresh one is the probe:
// it either lists the device again or fails (the relay's "device host
// offline", no answer in time, no relay at all), and then the device host
// counts as gone. Probes start at most every PROBE_SPACING: a device host
// pays one carried connection per probe, acceptable only while it is away.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"

namespace zorvane {

inline constexpr std::chrono::milliseconds PROBE_SPACING{5'000};

// What the tracking connection's bytes say. Pure.
struct WatchNews {
  std::vector<bool> listings;  // each complete listing: whether it shows the device ready
  std::string failure{};       // not empty: nothing more can be read (a FAIL, bytes out of step)
};

class WatchReader {
 public:
  explicit WatchReader(std::string serial) : serial_(std::move(serial)) {}
  // Bytes as they arrive, cut anywhere.
  WatchNews feed(std::string_view bytes);

 private:
  std::string serial_;
  std::string pending_;
  bool answered_ = false;  // the OKAY has come
  bool broken_ = false;
};

struct WatchSettings {
  RelayPoolPtr relays{};
  std::string serial{};  // as the device host's server names it
  StopSignalPtr stop{};
  std::chrono::milliseconds open_deadline{};  // for a probe's first listing
  std::chrono::milliseconds probe_spacing = PROBE_SPACING;
};

// Lets others end the tracking connection early, when they have reason to
// doubt it (a stream could not be opened): a connection over a link that
// went silent would otherwise be believed until the link's own liveness
// check ends it. A probe under way is left to finish.
struct WatchHandle {
  std::function<void()> end_current{};
};

// `present(true)` for each listing that shows the device ready;
// `present(false)` for one that does not, and for a probe that fails.
using PresenceReport = std::function<void(bool present)>;

// Runs until the stop.
boost::asio::awaitable<void> watch_device_host(WatchSettings settings, std::shared_ptr<WatchHandle> handle,
                                               PresenceReport report);

}  // namespace zorvane
