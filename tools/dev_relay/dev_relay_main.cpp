// The development relay: a WebSocket-over-TLS service on loopback that
// registers devices, hands out remote ports and joins client connections to
// a TCP target. Tests, demos and benchmarks run it as a separate process and
// read its event lines from stdout.

#include <csignal>
#include <iostream>
#include <thread>

#include "dev_relay/dev_relay_session.hpp"

#include <boost/asio/io_context.hpp>

#include "relay_kit/event_line.hpp"
#include "relay_kit/listener.hpp"
#include "relay_kit/relay_tasks.hpp"
#include "relay_kit/server_tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

int main(int argc, char** argv) {
  // A peer that goes away mid-write, or a test that stops reading our
  // stdout, must give an error, not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  const zorvane::dev_relay::ParsedOptions parsed = zorvane::dev_relay::parse_options(argc, argv);
  if (!parsed.options) {
    std::cerr << "relay: " << parsed.error << "\n" << zorvane::dev_relay::usage_text();
    return 2;
  }
  const auto& options = parsed.options;

  asio::io_context io(static_cast<int>(options->threads));
  const zorvane::kit::ServerTls tls = zorvane::kit::make_server_tls(options->cert_file, options->key_file);
  if (!tls.context) {
    std::cerr << "relay: " << zorvane::error_text(tls.error) << "\n";
    return 1;
  }
  tcp::acceptor acceptor(io);
  if (const zorvane::Error error = zorvane::kit::open_listener(acceptor, {options->listen, options->port})) {
    std::cerr << "relay: " << zorvane::error_text(error) << "\n";
    return 1;
  }
  zorvane::dev_relay::Registry registry(options->first_port);

  zorvane::kit::emit_event({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}});

  // Connections are many small tasks with no state worth saving.
  asio::signal_set stop_signals(io);
  zorvane::kit::exit_on_stop_signals(stop_signals);

  // Each connection gets a strand of its own, so that --threads N may run
  // connections side by side while one connection's tasks never overlap.
  // Accepting runs as long as the relay does: should it end, the relay
  // stops with a line saying so.
  zorvane::kit::spawn_lifelong(
      io, "relay", "accept",
      zorvane::kit::accept_connections(
          acceptor, io, zorvane::kit::ConnectionExecutor::strand,
          [&](tcp::socket socket) {
            return zorvane::dev_relay::serve_dev_connection(std::move(socket), *tls.context, *options, registry);
          },
          "relay"));
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < options->threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& helper : helpers) helper.join();
  // Only a stop signal ends the relay, and it leaves without returning here.
  std::cerr << "relay: the event loop ran out of work; stopping\n";
  return 1;
}
