#pragma once
// Relay connections kept open and ready, so that an exchange's first bytes
// leave at once instead of after a TCP, TLS and WebSocket set-up. Client mode
// keeps adb-client connections for its local connections; server mode keeps
// a device's data connections for the relay to call into use.
//
// How many: `least` while little happens; more, up to `most`, when more were
// used than that within 5 s, and back to `least` once none has been used for
// 30 s. A used one is replaced 20 ms later (its own exchange gets the CPU
// first), or at once when none is left. A relay that cannot be reached, or
// ends new connections within 3 s, is tried again after a pause that grows
// from `first_pause` to 30 s, cut short when a connection of a user's own gets
// through meanwhile; one log line says the warm-up failed, one that it has
// recovered (a connection lasted 3 s).
//
// The pool stops with its stop signal: idle connections close at once and
// attempts under way end; connections already taken are their users'.
//
// Threading: made by the run's owner or on the loop, then used on the loop
// of its stop signal only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/ready_relay.hpp"
#include "link/relay_connection.hpp"

namespace zorvane {

// Beast's keep-alive on connections that wait: a ping after this long without
// a byte from the relay, and the end when as long again passes.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_PING{15'000};

struct PoolSettings {
  std::string url{};
  std::size_t least = 3;
  std::size_t most = 8;
  // The first pause after a failed attempt; each next one doubles, up to 30 s.
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds connect_deadline = RELAY_CONNECT_DEADLINE;
  std::chrono::milliseconds keep_alive = KEEP_ALIVE_PING;
  // Sent as one text message once a connection is upgraded, before it counts
  // as ready; empty sends nothing.
  std::string hello{};
  // The event log's lines: the first failure (followed by its description),
  // and the recovery.
  std::string failed_line = "预连接失败：";
  std::string recovered_line = "预连接已恢复";
  // When set, a binary message on an idle connection is the relay calling it
  // into use: it leaves the pool and goes here, its first message as the
  // outcome of its pending read. When not, such data is kept for whoever
  // takes the connection.
  std::function<void(std::shared_ptr<ReadyRelay>)> on_called{};
};

struct RelayPool;  // relay_pool.cpp
using RelayPoolPtr = std::shared_ptr<RelayPool>;

// A pool on the loop of `stop`, stopping with it. Opens nothing yet.
RelayPoolPtr make_relay_pool(PoolSettings settings, AppState state, StopSignalPtr stop);

// Opens the first `least` connections.
void start_relay_pool(const RelayPoolPtr& pool);

struct TakenRelay {
  std::shared_ptr<ReadyRelay> relay;  // taken; null when none could be had
  Error error{};                      // then why its own attempt failed; none after a stop
};

// A ready connection for one user: an idle one at once, or else whichever is
// ready first of a fresh one of its own and the warm-up's. `fresh` skips the
// idle ones: for a user whose idle one turned out dead, as the others may be.
boost::asio::awaitable<TakenRelay> take_relay(RelayPoolPtr pool, bool fresh = false);

// Opens one more connection at once (up to `most`): the relay has asked for
// one.
void open_one_more(const RelayPoolPtr& pool);

}  // namespace zorvane
