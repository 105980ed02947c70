#pragma once
// Where a relay listens, and the loop that accepts its connections.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"

namespace zorvane::kit {

struct ListenAddress {
  std::string host;  // an IP literal, IPv6 without brackets
  std::uint16_t port = 0;
};

// "HOST:PORT" with an IPv4 literal, "[IPv6]:PORT", or "localhost:PORT"; port 0
// asks for a free one. Nothing when the text is none of these.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// Makes `acceptor` listen on `address` (address reuse on, so a restart can
// take the same port at once). When it cannot, an ErrorKind::plain error, one
// line saying why.
Error open_listener(boost::asio::ip::tcp::acceptor& acceptor, const ListenAddress& address);

// Where each accepted connection runs: on the loop itself, or on a strand of
// its own so that several threads may run the loop.
enum class ConnectionExecutor { loop, strand };

// SIGINT and SIGTERM end the process at once, its stdout flushed: a relay's
// connections are many small tasks, and unwinding each would only delay the
// exit. `signals` must live as long as the loop runs.
void exit_on_stop_signals(boost::asio::signal_set& signals);

using ServeSocket = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Accepts until the acceptor is closed; each connection is served as a task of
// its own. Failures of accepting and escaped exceptions of a task go to stderr,
// after `program` and ": ". A relay starts it with spawn_lifelong: it returns
// only when the acceptor is closed, which no relay does while it runs.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                boost::asio::io_context& io, ConnectionExecutor where,
                                                ServeSocket serve, std::string program);

// The same, each connection on the executor of the socket `make_socket`
// gives it: a relay with a loop per thread hands them out in turn.
using MakeSocket = std::function<boost::asio::ip::tcp::socket()>;
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor, MakeSocket make_socket,
                                                ServeSocket serve, std::string program);

}  // namespace zorvane::kit
