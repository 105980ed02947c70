#pragma once
// The fixed limits of zorvane-relay. Each is a promise to the people who run
// it or connect to it, so each has a name here (and a line in the README).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorvane::product {

// Remote ports handed to devices. Above the usual local services and below
// the kernel's ephemeral range, so that a port reads as a relay's number.
constexpr std::uint16_t FIRST_REMOTE_PORT = 22000;
constexpr std::uint16_t LAST_REMOTE_PORT = 29999;

// From the TCP connection to the WebSocket upgrade: the TLS handshake and the
// upgrade request together, otherwise the connection is closed. Also how long
// a plain HTTPS connection may wait between requests.
constexpr auto HANDSHAKE_DEADLINE = std::chrono::seconds(10);
// What a request may carry past its headers (Beast's header limit is 8 KiB).
constexpr std::size_t REQUEST_BODY_LIMIT = 16 * 1024;

// Text messages on agent connections, and on data connections before they
// carry (register, carry-ready): small JSON objects.
constexpr std::size_t CONTROL_MESSAGE_LIMIT = 4 * 1024;
// One carried message, either way (clients send at most 16 KiB).
constexpr std::size_t DATA_MESSAGE_LIMIT = 1024 * 1024;

// How many ready data connections the register-ack asks a device host for.
constexpr int CARRY_READY = 2;
// Ready data connections kept per device at most; more are closed.
constexpr std::size_t MAX_READY_PER_DEVICE = 16;
// How long a client's first message waits for a ready data connection after
// the relay asked the device host for one.
constexpr auto CARRY_WAIT = std::chrono::seconds(10);

// How long the peer may take to answer our close frame.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(10);

}  // namespace zorvane::product
