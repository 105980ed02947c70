// zorvane-relay: the relay people deploy. Devices register over agent
// connections with a listed token and get a remote port; clients reach a
// device through its port with the same token, and the relay carries their
// bytes through the device host's own data connections. It connects to
// nothing itself.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <csignal>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "event_line.hpp"
#include "listener.hpp"
#include "relay.hpp"
#include "relay_options.hpp"
#include "server_tls.hpp"
#include "state_file.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zorvane::product;

namespace {

// Bad options or files: one line, and the status that service managers and
// scripts take for a usage error.
int usage_error(const std::string& line) {
  std::cerr << "zorvane-relay: " << line << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must give an error, not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  const ParsedOptions parsed = parse_options(argc, argv);
  if (parsed.help) {
    std::cout << usage_text();
    return 0;
  }
  if (!parsed.options) return usage_error(parsed.error);
  const Options& options = *parsed.options;

  std::string error;
  auto tokens = load_tokens(options.tokens_file, error);
  if (!tokens) return usage_error(error);
  PortTable ports;
  if (!options.state_file.empty()) {
    auto loaded = load_state(options.state_file, error);
    if (!loaded) return usage_error(error);
    ports = std::move(*loaded);
    // Written once now, so that a folder the relay cannot write to shows at
    // start rather than at the first registration.
    if (const std::string failed = save_state(options.state_file, ports); !failed.empty())
      return usage_error("cannot write state file " + options.state_file + ": " + failed);
  }
  const zorvane::kit::ServerTls tls = zorvane::kit::make_server_tls(options.cert_file, options.key_file);
  if (!tls.context) return usage_error(tls.error);

  // One thread: connections meet (pairing, carry-requests) on this loop, and
  // carrying is bound by the network rather than the processor.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (!zorvane::kit::open_listener(acceptor, options.listen, error)) {
    std::cerr << "zorvane-relay: " << error << "\n";
    return 1;
  }
  Relay relay{*tls.context, std::move(*tokens), std::move(ports), options.state_file, Devices(io.get_executor())};

  zorvane::kit::emit_event({{"event", "listening"},
                            {"address", options.listen.host},
                            {"port", acceptor.local_endpoint().port()},
                            {"tokens", relay.tokens.digests.size()},
                            {"devices", relay.ports.entries().size()}});

  // The state file is written at every change, so nothing is lost by
  // leaving at once.
  asio::signal_set stop_signals(io);
  zorvane::kit::exit_on_stop_signals(stop_signals);

  asio::co_spawn(io,
                 zorvane::kit::accept_connections(
                     acceptor, io, zorvane::kit::ConnectionExecutor::loop,
                     [&relay](tcp::socket socket) { return serve_connection(std::move(socket), relay); },
                     "zorvane-relay"),
                 asio::detached);
  io.run();
  return 0;
}
