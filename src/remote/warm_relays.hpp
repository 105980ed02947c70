#pragma once
// Relay connections that client mode keeps open and ready while it is on, so
// that a new local connection's first bytes leave at once instead of after a
// TCP, TLS and WebSocket set-up. A local connection takes a ready one, and a
// replacement is opened 20 ms later, once the taken one's first exchange is
// likely done (at once when none is left). When none is ready (a burst, or
// warm-up under way) the local connection opens one of its own at once and
// takes whichever is ready first; the other stays as a spare.
//
// How many: `least` while little happens; more, up to `most`, when more
// local connections than that were opened within 5 s, and back to `least`
// once none has been opened for 30 s. A relay that cannot be reached, or
// ends new connections within 3 s, is tried again after a pause that grows
// from `first_pause` (0.5 s) to 30 s, cut short when a local connection's own
// connection gets through meanwhile; one log line says the warm-up failed,
// one that it recovered (a connection lasted 3 s). The tunnels' own
// "远程连接失败：" lines are theirs alone.
//
// Threading: created by the run's owner, then used on the run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "remote/ready_relay.hpp"

namespace zorvane {

struct WarmSettings {
  std::size_t least = 3;  // 0: none kept; every local connection opens its own
  std::size_t most = 8;
  // The first pause after a failed warm-up attempt; each next one doubles,
  // up to 30 s.
  std::chrono::milliseconds first_pause{500};
};

// A local connection waiting for a relay connection.
struct RelayWaiter {
  explicit RelayWaiter(const boost::asio::any_io_executor& executor) : done(executor) {}
  bool waiting() const { return !served && error.empty(); }
  bool served = false;
  std::shared_ptr<ReadyRelay> relay;  // when served, until the local connection takes it
  std::string error;                  // when its own connection failed first
  LoopSignal done;
};

struct WarmRelays {
  WarmRelays(const boost::asio::any_io_executor& executor, std::string relay_url, AppState app_state,
             WarmSettings warm_settings);

  boost::asio::any_io_executor executor;
  std::string url;
  AppState state;
  WarmSettings settings;
  bool stopped = false;

  std::deque<std::shared_ptr<ReadyRelay>> ready;  // idle, oldest first
  std::vector<RelayConnection*> connecting;       // warm-up attempts under way
  std::deque<std::shared_ptr<RelayWaiter>> waiters;

  // Demand: when local connections were opened lately, and how many to keep.
  std::deque<std::chrono::steady_clock::time_point> opened;
  std::size_t wanted = 0;
  std::chrono::steady_clock::time_point last_opened;
  bool refill_pending = false;
  boost::asio::steady_timer refill_timer;
  bool shrink_pending = false;
  boost::asio::steady_timer shrink_timer;

  // Failures of the warm-up.
  std::chrono::milliseconds pause;
  std::chrono::steady_clock::time_point last_failure;
  bool retry_pending = false;
  bool pause_cut_short = false;  // the relay answered a local connection meanwhile
  bool failing = false;  // the failure was logged, the recovery not yet
  bool confirming = false;
  boost::asio::steady_timer retry_timer;
  boost::asio::steady_timer confirm_timer;
};

// Opens the first `least` connections. On the loop.
void start_warm_relays(const std::shared_ptr<WarmRelays>& relays);

// Closes every idle connection and ends every warm-up attempt at once; the
// connections local connections have taken or are opening are theirs and
// go on. On the loop.
void stop_warm_relays(WarmRelays& relays);

struct TakenRelay {
  std::shared_ptr<ReadyRelay> relay;  // taken; null when none could be had
  std::string error;                  // then why this local connection's own attempt failed
};

// A ready connection for one new local connection: an idle one at once, or
// else whichever is ready first of its own fresh one and the warm-up's.
boost::asio::awaitable<TakenRelay> take_relay(std::shared_ptr<WarmRelays> relays);

}  // namespace zorvane
