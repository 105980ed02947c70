#pragma once
// One accepted connection to the development relay: TLS, then HTTP requests
// (the device page), or a WebSocket upgrade served by its role. Beast stays
// inside dev_relay_session.cpp.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "dev_relay/dev_relay.hpp"

namespace zorvane::dev_relay {

// Runs until the connection ends. Everything the connection does runs on the
// socket's executor (a strand when the relay runs several threads); `tls`,
// `options` and `registry` must outlive it.
boost::asio::awaitable<void> serve_dev_connection(boost::asio::ip::tcp::socket socket,
                                              boost::asio::ssl::context& tls,
                                              const Options& options, Registry& registry);

}  // namespace zorvane::dev_relay
