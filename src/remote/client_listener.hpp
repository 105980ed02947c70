#pragma once
// Client mode's listening socket on 127.0.0.1:5038 and the loop that accepts
// local ADB connections on it, giving each its own tunnel through the relay.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/error.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"

namespace zorvane {

inline constexpr std::uint16_t CLIENT_PORT = 5038;

// A bound, listening TCP socket, as a plain descriptor; -1 for none.
struct ListenSocket {
  int fd = -1;
  std::uint16_t port = 0;  // the port actually bound (what port 0 picked)
  Error error{};           // why binding failed, when fd == -1 (the system's words)
};

// Binds host:port with address reuse and a backlog of 128, trying each address
// the pair resolves to. Port 0 picks a free port (tests). The descriptor is
// close-on-exec, so an adb server started later never inherits it.
ListenSocket bind_client_listener(const char* host = "127.0.0.1", std::uint16_t port = CLIENT_PORT);

// Accepts local connections until `stop` (which closes the acceptor) or until
// the acceptor is shut down, and starts client_tunnel for each on the same
// loop, with relay connections from `relays`. A stop of `cut`, when given,
// also ends the tunnels that carry (the user has left the device).
boost::asio::awaitable<void> accept_local_connections(boost::asio::ip::tcp::acceptor& acceptor, RelayPoolPtr relays,
                                                      StopSignalPtr stop, AppState state, StopSignalPtr cut = {});

}  // namespace zorvane
