// The development relay: a WebSocket-over-TLS service on loopback that
// registers devices, hands out remote ports and joins client connections to
// a TCP target. Tests, demos and benchmarks run it as a separate process and
// read its event lines from stdout.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "relay_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, asio::io_context& io,
                                         asio::ssl::context& tls, const zorvane::relay::Options& options,
                                         zorvane::relay::Registry& registry) {
  for (;;) {
    // Each connection gets a strand of its own, so that --threads N may run
    // connections side by side while one connection's tasks never overlap.
    tcp::socket socket(asio::make_strand(io));
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::cerr << "relay: accept failed: " << ec.message() << std::endl;
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, zorvane::relay::serve_connection(std::move(socket), tls, options, registry),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       std::cerr << "relay: connection failed: " << e.what() << std::endl;
                     }
                   });
  }
}

bool load_certificate(asio::ssl::context& tls, const zorvane::relay::Options& options) {
  error_code ec;
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain_file(options.cert_file, ec);
  if (ec) {
    std::cerr << "relay: cannot load certificate chain " << options.cert_file << ": " << ec.message() << "\n";
    return false;
  }
  tls.use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
  if (ec) {
    std::cerr << "relay: cannot load private key " << options.key_file << ": " << ec.message() << "\n";
    return false;
  }
  // Tickets after every TLS 1.3 handshake (OpenSSL's default, made explicit:
  // clients resume with them, and the request event says when one did).
  SSL_CTX_set_num_tickets(tls.native_handle(), 2);
  return true;
}

bool open_acceptor(tcp::acceptor& acceptor, const zorvane::relay::Options& options) {
  error_code ec;
  const auto address = asio::ip::make_address(options.listen, ec);
  if (ec) {
    std::cerr << "relay: bad listen address " << options.listen << ": " << ec.message() << "\n";
    return false;
  }
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "relay: cannot listen on " << options.listen << ":" << options.port << ": " << ec.message()
              << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write, or a test that stops reading our
  // stdout, must give an error, not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  const auto options = zorvane::relay::parse_options(argc, argv, error);
  if (!options) {
    std::cerr << "relay: " << error << "\n" << zorvane::relay::usage_text();
    return 2;
  }

  asio::io_context io(static_cast<int>(options->threads));
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (!load_certificate(tls, *options)) return 1;
  tcp::acceptor acceptor(io);
  if (!open_acceptor(acceptor, *options)) return 1;
  zorvane::relay::Registry registry(options->first_port);

  zorvane::relay::emit({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}});

  // Connections are many small tasks with no state worth saving: leave at
  // once rather than unwinding each of them.
  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  stop_signals.async_wait([](const error_code& ec, int) {
    if (ec) return;
    std::fflush(stdout);
    ::_exit(0);
  });

  asio::co_spawn(io, accept_connections(acceptor, io, tls, *options, registry), asio::detached);
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < options->threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& helper : helpers) helper.join();
  return 0;
}
