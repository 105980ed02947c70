/*
 * Parses the listen text, binds the acceptor, and runs the accept loop that hands each socket to a
 * task of its own, along with the stop-signal hook that exits at once. The overload taking io and
 * a ConnectionExecutor only builds a socket factory and defers to the MakeSocket overload, so each
 * accepted connection runs on the executor of the socket it was accepted into.
 */
#include "relay_kit/listener.hpp"

#include "relay_kit/relay_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <iostream>

namespace zorvane::kit {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  // rfind keeps the colons of an IPv6 literal with the host: '[::1]:8443' splits into '[::1]' and
  // '8443'. A colon at 0 leaves no host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  // from_chars must consume the whole port text, so '80x' and '-1' fail, while 70000 is parsed and
  // then refused by the range check.
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
    return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // localhost becomes IPv4 loopback only, and the stored host is that literal.
  if (host == "localhost") host = "127.0.0.1";
  error_code bad;
  const auto address = asio::ip::make_address(std::string(host), bad);
  if (bad || address.is_v6() != bracketed) return std::nullopt;
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

Error open_listener(tcp::acceptor& acceptor, const ListenAddress& address) {
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A colon in the host marks IPv6, which gets its brackets back in the message.
    const bool v6 = address.host.find(':') != std::string::npos;
    return {ErrorKind::plain, "cannot listen on " + (v6 ? "[" + address.host + "]" : address.host) + ":" +
                                  std::to_string(address.port) + ": " + ec.message()};
  }
  return {};
}

void exit_on_stop_signals(asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
  signals.async_wait([](const error_code& ec, int) {
    // An error means the wait was cancelled, and the process goes on.
    if (ec) return;
    // _exit skips stdio's own flushing, so without this line buffered event lines could be lost.
    std::fflush(stdout);
    ::_exit(0);
  });
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, asio::io_context& io, ConnectionExecutor where,
                                         ServeSocket serve, std::string program) {
  // The factory holds io by reference, so it must not outlive it; with strand, each accept gets a
  // new strand of its own.
  MakeSocket make_socket = [&io, where] {
    return where == ConnectionExecutor::strand ? tcp::socket(asio::make_strand(io)) : tcp::socket(io);
  };
  co_await accept_connections(acceptor, std::move(make_socket), std::move(serve), std::move(program));
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, MakeSocket make_socket, ServeSocket serve,
                                         std::string program) {
  for (;;) {
    tcp::socket socket = make_socket();
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor ends the loop, as the pending accept then completes with
    // operation_aborted.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: the next accept may well succeed
      // once a connection has gone, and a pause keeps this from spinning.
      std::cerr << program << ": accept failed: " << ec.message() << std::endl;
      // Waits 100 ms on the acceptor's executor; the wait's own error is ignored, and the loop
      // then tries again.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Taken before the socket is moved into serve, so it names the executor the connection was
    // accepted on.
    const auto executor = socket.get_executor();
    // A connection's failure only goes to stderr; the loop goes on accepting.
    asio::co_spawn(executor, serve(std::move(socket)),
                   [program](std::exception_ptr failure) { report_task_failure(program, failure); });
  }
}

}  // namespace zorvane::kit
