#pragma once
// The local transport endpoint: a listener on 127.0.0.1 that the user's own
// adb server joins with `adb connect`, each of its connections served as a
// device (endpoint_session).
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "remote/client_listener.hpp"
#include "remote/endpoint_session.hpp"

namespace zorvane {

// A fresh adb server adopts any listener on these ports as an emulator.
inline constexpr std::uint16_t EMULATOR_PORT_FIRST = 5555;
inline constexpr std::uint16_t EMULATOR_PORT_LAST = 5585;

// Binds 127.0.0.1 at a free port outside the emulator range.
ListenSocket bind_endpoint_listener();

// Accepts until the stop in `settings` (which closes `acceptor`), serving
// each connection as a device.
boost::asio::awaitable<void> accept_endpoint_sessions(boost::asio::ip::tcp::acceptor& acceptor,
                                                      EndpointSettings settings);

}  // namespace zorvane
