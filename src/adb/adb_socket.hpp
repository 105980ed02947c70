#pragma once
// Conversations with an adb server over a socket of our own, where the adb
// tool would be the wrong tool: a connection that carries a remote client's
// bytes, and the questions asked on the way.
//
// Threading: awaited on the loop that owns the socket.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>

#include "adb/adb_server_address.hpp"

namespace zorvane {

// TCP or a Unix socket, as the server's address says.
using AdbSocket = boost::asio::generic::stream_protocol::socket;

// Opens `socket` to the adb server at `address` (no-delay on TCP).
boost::asio::awaitable<boost::system::error_code> connect_adb(AdbSocket& socket, const AdbServerAddress& address);

// `serial`'s current transport id, as the server answers "host:tport:serial:"
// on a connection of its own; nothing when it cannot be had.
boost::asio::awaitable<std::optional<std::uint64_t>> transport_id_of(const AdbServerAddress& address,
                                                                      const std::string& serial);

// Opens `service` on `serial` (host:transport, then the service) on a
// connection of its own and reads the device's answer after the server's
// OKAYs: a length-prefixed listing (`listing`), or OKAY or FAIL with its
// message. Nothing when the server or the connection failed, or when the
// whole conversation took longer than DEVICE_ANSWER_TIME_LIMIT: a server or
// device that never answers must not hold up sharing or its stop.
inline constexpr std::chrono::seconds DEVICE_ANSWER_TIME_LIMIT{5};
boost::asio::awaitable<std::optional<std::string>> device_service_answer(const AdbServerAddress& address,
                                                                         const std::string& serial,
                                                                         const std::string& service,
                                                                         bool listing = false);

}  // namespace zorvane
