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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/stop_signal.hpp"
#include "link/ready_relay.hpp"
#include "link/relay_connection.hpp"

namespace zorvane {

// Keep-alive on every connection of a pool, idle or carrying
// (relay_keep_alive): a ping after this long without a frame from the relay
// while listening, and the end when as long again passes.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_PING{15'000};
// With no use for this long, a pool keeps only `least` ready again.
inline constexpr std::chrono::milliseconds QUIET_BEFORE_SHRINK{30'000};

// Connections taken from a pool and lost while they carried (keep-alive gave
// up on the relay, or the relay cut them): one line in the event log per run
// of such losses, `line` followed by the first one's reason. The run ends
// when a pool that logs here has a connection ready that was made after the
// last loss. Shared by the pools of one owner (a device's successive
// registrations), on one loop.
struct CarryLosses {
  AppState state;
  std::string line;
  std::chrono::steady_clock::time_point last{};
  bool logged = false;
};

struct PoolSettings {
  std::string url{};
  std::size_t least = 3;
  std::size_t most = 8;
  // The first pause after a failed attempt; each next one doubles, up to 30 s.
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds connect_deadline = RELAY_CONNECT_DEADLINE;
  RelayTrustPtr trust{};  // null: the system's roots and the relay's name
  std::chrono::milliseconds keep_alive = KEEP_ALIVE_PING;
  std::chrono::milliseconds shrink_after = QUIET_BEFORE_SHRINK;
  // Sent as one text message once a connection is upgraded, before it counts
  // as ready; empty sends nothing.
  std::string hello{};
  // The event log's lines: the first failure (followed by its description),
  // and the recovery.
  std::string failed_line = "预连接失败：";
  std::string recovered_line = "预连接已恢复";
  // Where losses of taken connections are logged; null: a log of the pool's
  // own, with the line "远程连接中断：".
  std::shared_ptr<CarryLosses> losses{};
  // When set, a binary message on an idle connection is the relay calling it
  // into use: it leaves the pool and goes here, its first message as the
  // outcome of its pending read. When not, such data is kept for whoever
  // takes the connection. Such a pool announces each connection (`hello`)
  // to a relay that may pair a client with it at once, so it never drops
  // one it has announced: it may only stop replacing them.
  std::function<void(std::shared_ptr<ReadyRelay>)> on_called{};
  // When set, a failed connect for which it returns a log line is final: the
  // line is logged once, nothing is tried again, and every user from then on
  // gets that failure at once (a grant that was revoked: trying again would
  // only count as guesses against everyone behind the same address).
  std::function<std::optional<std::string>(const Error&)> final_refusal{};
  // The same for the code of a close frame that ended one of the pool's
  // connections, idle or carrying (a grant revoked while it was in use):
  // the line goes out at once, not at the next attempt.
  std::function<std::optional<std::string>(std::uint16_t close_code)> final_close{};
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

// A connection taken from `pool` ended with the relay's close frame
// `close_code` (RelayItem::close_code): final when the settings say so.
void note_relay_close(const RelayPoolPtr& pool, std::uint16_t close_code);

// Opens one more connection at once (up to `most`): the relay has asked for
// one.
void open_one_more(const RelayPoolPtr& pool);

}  // namespace zorvane
