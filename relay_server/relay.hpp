#pragma once
// zorvane-relay: what its connections share. The relay runs a loop per
// thread and spreads its connections across them, so this is shared between
// threads. The rule every role follows:
// - `lock` guards the port table, the address limits, seen_unsaved, the
//   grants (and the connections opened with each), the reverse pools and
//   their waiters, the TLS context (a reload, and each connection made from
//   it) and the order of state-file writes. Take it with a lock_guard around
//   the few lines that touch them and never across a co_await: a wait under
//   it would stall every loop. Nothing called under it may take it again.
// - devices takes its own lock; while it is held nothing calls out, so
//   `lock` may be held around a call into devices, never the other way round.
// - tokens and limits are read-only once the relay runs; next_id is atomic.
// - A connection of another loop is used only through the kit calls that say
//   they may be (server_send, server_watch, server_abort, server_ended,
//   close_later).

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay_server/address_limits.hpp"
#include "relay_server/devices.hpp"
#include "relay_server/grants.hpp"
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
  // Grants, and the connections opened with each: under `lock`.
  Grants grants{};
  // Wakes the expiry task when a grant was made, so that it waits for the
  // soonest expiry again. Set by that task and called under `lock`; it only
  // queues the wake to the task's own loop.
  std::function<void()> grants_changed{};
  // Client connections kept ready for the streams a device opens toward
  // that client (its reverses), by device and client id: under `lock`.
  std::map<std::pair<DeviceKey, std::string>, std::deque<DataPtr>> reverse_ready{};
  // Streams of the device waiting for such a connection (each for up to
  // CARRY_WAIT): the next one that comes is handed to the oldest. The lists
  // and each waiter's `data` are under `lock`; the timer is used only on the
  // waiting stream's loop, and other loops wake it by posting there.
  struct ReverseWaiter {
    explicit ReverseWaiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    DataPtr data;
  };
  std::map<std::pair<DeviceKey, std::string>, std::deque<std::shared_ptr<ReverseWaiter>>> reverse_waiters{};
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
                                         DeviceKey key, std::string address);
boost::asio::awaitable<void> serve_data(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                        DeviceKey key);
// `grant`: the digest of the code it was let in with, when it came with one.
boost::asio::awaitable<void> serve_client(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                          DeviceKey key, std::uint16_t port, std::optional<TokenDigest> grant);

// Grants (grant_role.cpp). A make or revoke request from the agent connection
// of a registered device; the answer goes back on that connection.
boost::asio::awaitable<void> serve_grant_request(Relay& relay, const kit::ServerConnectionPtr& agent,
                                                 std::uint64_t id, const DeviceKey& key,
                                                 const std::string& address, const std::string& text);
// Sends the device's live grants to its agent connection, if it has one.
void send_grants(Relay& relay, const DeviceKey& key);
// A connection was let in with the grant `code` from `address`: when the
// grant is still live, that counts as its use and the connection is ended
// with the grant. Returns the grant's state now (none: no longer listed).
std::optional<GrantState> grant_used(Relay& relay, const TokenDigest& code, std::uint64_t id,
                                     const std::string& address, const kit::ServerConnectionPtr& connection);
// A client let in with the grant `code` was paired with the device's `data`
// connection: both end with the grant, and at once when it has ended already.
void grant_paired(Relay& relay, const TokenDigest& code, const kit::ServerConnectionPtr& client,
                  const kit::ServerConnectionPtr& data);
// Ends grants as their time comes. Runs for as long as the relay does.
boost::asio::awaitable<void> expire_grants(Relay& relay);
// Ends a connection let in with a grant that has just ended: the close code
// says why, and the socket goes shortly after whether or not the peer
// answered, since a blocked write would hold up the close handshake.
void end_grant_connection(const GrantConnection& connection, std::uint16_t code);

// Streams the device opens toward a client (reverse_role.cpp): the client's
// ready connection, and the device host's connection that names the client
// in its first message (`text`), which pairs with one of them.
boost::asio::awaitable<void> serve_reverse_ready(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                                 DeviceKey key, std::string client);
boost::asio::awaitable<void> serve_reverse_open(Relay& relay, kit::ServerConnectionPtr connection, std::uint64_t id,
                                                DeviceKey key, std::string client, std::string text);

// Closes a connection from a task of its own, so that the caller goes on.
void close_later(const kit::ServerConnectionPtr& connection, std::uint16_t code);

// The "closed" event line of a connection that has ended.
void log_closed(std::uint64_t id, std::string_view role, const kit::ServerEnd& end);

}  // namespace zorvane::relay_server
