#pragma once
// One upgraded relay connection kept ready for use, with a read pending from
// the moment it is ready: so pings are answered and an end is seen while it
// waits. A pending Beast read cannot be cancelled without failing the
// stream, so whoever takes the connection takes it as it stands: the
// connection, the bytes received meanwhile and the pending read, whose
// outcome becomes the first thing its user handles. Each carries exactly one
// exchange.
//
// Threading: on the loop of the pool that made it only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/loop_signal.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_connection.hpp"

namespace zorvane {

struct ReadyRelay {
  ReadyRelay(RelayConnectionPtr connection, const boost::asio::any_io_executor& executor);

  RelayConnectionPtr relay;
  std::chrono::steady_clock::time_point ready_at;
  // Binary data the relay sent before anyone took this one, in order; its
  // user gets it first.
  std::string early;
  bool taken = false;
  bool closed_by_us = false;  // dropped on purpose: a stop or fewer wanted
  // Closes it at a stop while it is idle; released when it is taken, since
  // what it carries then is its user's business.
  StopRegistration idle_abort;
  // The pending read's outcome once taken (its payload is valid until the
  // next relay_receive on `relay`).
  std::optional<RelayItem> first;
  LoopSignal first_arrived;
};

// Why an idle connection stopped waiting.
struct IdleEnd {
  bool taken = false;   // taken by take(), or called into use (below)
  Error reason{};       // when not taken: what ended it
  std::uint16_t close_code = 0;  // the relay's close frame's, when it ended with one
};

// Keeps a read pending until the connection is taken or ends. Text, the
// relay's end or an error end it. Binary data either calls the connection
// into use (`binary_calls`: it becomes the outcome of the pending read, as
// if taken at that moment; a carry-from or reverse-open text does the same
// there) or is kept in `early` (more than a tunnel's fair
// share of it ends the connection).
boost::asio::awaitable<IdleEnd> watch_idle(std::shared_ptr<ReadyRelay> ready, bool binary_calls);

// Hands `ready` to its user: no more abort at a stop, and the read that is
// pending now belongs to the user. Its keep-alive stays on: a link that dies
// while it carries is found as it is while it waits, and keep-alive counts
// only while its user has a read pending, so a user that holds its reading
// back (a slow local reader) is never taken for a dead link.
void take(ReadyRelay& ready);

// For the user: the outcome of the read that was pending when the connection
// was taken.
boost::asio::awaitable<RelayItem> first_item(ReadyRelay& ready);

}  // namespace zorvane
