#pragma once
// One upgraded adb-client connection to the relay, ready for a local
// connection, with a read pending from the moment it is ready: so pings are
// answered and an end is seen while it waits. A pending Beast read cannot be
// cancelled without failing the stream, so a local connection takes it as it
// stands: the connection, the bytes received meanwhile and the pending read,
// whose outcome becomes the first thing the tunnel's relay-to-local
// direction handles. Each carries exactly one local connection.
//
// Threading: on the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/loop_signal.hpp"
#include "relay/relay_connection.hpp"

namespace zorvane {

struct ReadyRelay {
  ReadyRelay(RelayConnectionPtr connection, const boost::asio::any_io_executor& executor);

  RelayConnectionPtr relay;
  std::chrono::steady_clock::time_point ready_at;
  // Binary data the relay sent before a local connection took this one, in
  // order; the local client gets it first.
  std::string early;
  bool taken = false;
  bool closed_by_us = false;  // dropped on purpose: a stop or fewer wanted
  // The pending read's outcome once taken (its payload is valid until the
  // next relay_receive on `relay`).
  std::optional<RelayItem> first;
  LoopSignal first_arrived;
};

// Why an idle connection ended; `taken` when it went to a local connection.
struct IdleEnd {
  bool taken = false;
  std::string reason;  // for a connection that was not taken: what ended it
};

// Keeps a read pending until the connection is taken or ends. Binary data is
// kept in `early` (more than a tunnel's fair share of it ends the
// connection), text, the relay's end or an error end it. Once taken, the
// outcome of the read that was pending is left in `first`.
boost::asio::awaitable<IdleEnd> watch_idle(std::shared_ptr<ReadyRelay> ready);

// Hands `ready` to a local connection: no more keep-alive pings, and the
// read that is pending now belongs to the tunnel. Call while it is idle.
void take(ReadyRelay& ready);

// For the tunnel's relay-to-local direction: the outcome of the read that
// was pending when the connection was taken.
boost::asio::awaitable<RelayItem> first_item(ReadyRelay& ready);

}  // namespace zorvane
