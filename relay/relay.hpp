#pragma once
// zorvane-relay: what its connections share. Everything runs on one
// single-threaded loop, so plain members suffice.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <string>

#include "devices.hpp"
#include "port_table.hpp"
#include "server_connection.hpp"
#include "token_list.hpp"

namespace zorvane::product {

struct Relay {
  boost::asio::ssl::context& tls;
  TokenList tokens;
  PortTable ports;
  std::string state_file;  // empty: the table lives in memory only
  Devices devices;
  std::uint64_t next_id = 1;
};

// One accepted connection, from the TLS handshake to its end.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, Relay& relay);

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
void log_closed(std::uint64_t id, const char* role, const kit::ServerEnd& end);

}  // namespace zorvane::product
