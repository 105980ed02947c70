#pragma once
// A test's own connection to a relay, made in one call on the current
// executor (the runs make theirs first, so that a stop can abort them while
// they connect).

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <string>

#include "link/relay_connection.hpp"

namespace zorvane::test {

struct RelayConnectResult {
  RelayConnectionPtr connection;  // null when connecting failed
  std::string error;              // the failure as the event log would show it
};

// `trust` as relay_connect takes it: null for the system's roots and the name.
boost::asio::awaitable<RelayConnectResult> connect_relay(std::string url, RelayTrustPtr trust = nullptr);

}  // namespace zorvane::test
