#pragma once
// zorvane-relay: what its connections share. The relay runs a loop per
// thread and spreads its connections across them, so this is shared between
// threads. The rule every role follows:
// - `lock` guards the port table, the address limits, seen_unsaved, the TLS
//   context (a reload, and each connection made from it) and the order of
//   state-file writes. Take it with a lock_guard around the few lines that
//   touch them and never across a co_await: a wait under it would stall every
//   loop.
// - devices takes its own lock; while it is held nothing calls out, so
//   `lock` may be held around a call into devices, never the other way round.
// - tokens and limits are read-only once the relay runs; next_id is atomic.
// - A connection of another loop is used only through the kit calls that say
//   they may be (server_send, server_watch, server_abort, server_ended,
//   close_later).

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "relay_server/address_limits.hpp"
#include "relay_server/devices.hpp"
#include "relay_server/port_table.hpp"
#include "relay_server/relay_options.hpp"
#include "relay_kit/server_connection.hpp"
#include "relay_server/state_writer.hpp"
#include "relay_server/token_list.hpp"

namespace zorvane::relay_server {

// What the relay calls itself: in its stderr lines and its Server header.
inline constexpr std::string_view PROGRAM = "zorvane-relay";

struct Relay {
  boost::asio::ssl::context& tls;
  TokenList tokens;
  PortTable ports;
  StateWriter* state = nullptr;  // null: the table lives in memory only
  Devices devices;
  Limits limits;
  AddressLimits addresses;
  // Last-seen times changed since the table was last written; they are
  // written with the next new port or sweep, not at every registration.
  bool seen_unsaved = false;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex lock{};
};

// Seconds since the epoch, the clock of last-seen times.
std::int64_t unix_now();

// One accepted connection, from the TLS handshake to its end.
boost::asio::awaitable<void> serve_relay_connection(boost::asio::ip::tcp::socket socket, Relay& relay);

// What a request that is not an upgrade gets: the device page. Returns
// whether the answer went out.
boost::asio::awaitable<bool> serve_page(Relay& relay, kit::ServerConnection& connection, std::uint64_t id,
                                        const std::string& address, const kit::HttpRequest& request);

// Releases the ports of devices unseen for port-idle-days, then writes the
// table when anything changed. Every PORT_SWEEP_INTERVAL, from the start.
boost::asio::awaitable<void> sweep_ports(Relay& relay);

// How long the answer to a wrong token waits once its address has had its
// share of failures (AddressLimits::token_failed says when).
boost::asio::awaitable<void> pause_for_token_failure();

// The roles, once upgraded. Each runs until its connection ends and is the
// connection's only reader.
boost::asio::awaitable<void> serve_agent(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                         DeviceKey key);
boost::asio::awaitable<void> serve_data(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                        DeviceKey key);
boost::asio::awaitable<void> serve_client(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                          DeviceKey key, std::uint16_t port);

// Closes a connection from a task of its own, so that the caller goes on.
void close_later(const kit::ServerConnectionPtr& connection, std::uint16_t code);

// The "closed" event line of a connection that has ended.
void log_closed(std::uint64_t id, std::string_view role, const kit::ServerEnd& end);

}  // namespace zorvane::relay_server
