// zorvane-relay: the relay people deploy. Devices register over agent
// connections with a listed token and get a remote port; clients reach a
// device through its port with the same token, and the relay carries their
// bytes through the device host's own data connections. It connects to
// nothing itself.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/certificate_pin.hpp"
#include "relay_server/cert_reload.hpp"
#include "relay_kit/event_line.hpp"
#include "relay_server/file_io.hpp"
#include "relay_kit/listener.hpp"
#include "relay_kit/relay_tasks.hpp"
#include "relay_server/relay.hpp"
#include "relay_server/relay_init.hpp"
#include "relay_server/relay_options.hpp"
#include "relay_kit/server_tls.hpp"
#include "relay_server/state_file.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zorvane::relay_server;

namespace {

// Bad options or files: one line, and the status that service managers and
// scripts take for a usage error.
int usage_error(const std::string& line) {
  std::cerr << PROGRAM << ": " << line << "\n";
  return 2;
}

int usage_error(const zorvane::Error& error) { return usage_error(zorvane::error_text(error)); }

// The settings of the config file and the command line, or one line why not.
ParsedOptions read_options(const CommandLine& command_line) {
  const std::string path = command_line.config_file.value_or(DEFAULT_CONFIG_FILE);
  const FileText file = read_whole_file(path);
  ConfigText config;
  if (!file.error) {
    config = parse_config_text(file.text, path);
  } else if (!file.missing || command_line.config_file) {
    // The default file may well be absent; a file that was named may not.
    config.error = "cannot read config file " + path + ": " + file.error.detail;
  }
  if (!config.error.empty()) return ParsedOptions{std::nullopt, config.error};
  return make_options(config.settings, command_line.settings);
}

// Whether the relay could write its state file: the folder must take a new
// file and a rename.
zorvane::Error state_writable(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return {zorvane::ErrorKind::plain,
            "cannot write state file " + path + ": the folder " + folder + " is not writable"};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must give an error, not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  if (wants_init(argc, argv)) return run_init(argc, argv);
  const CommandLine command_line = parse_command_line(argc, argv);
  if (command_line.help) {
    std::cout << usage_text();
    return 0;
  }
  if (!command_line.error.empty()) return usage_error(command_line.error);
  const ParsedOptions parsed = read_options(command_line);
  if (!parsed.options) return usage_error(parsed.error);
  const Options& options = *parsed.options;

  TokensRead tokens = load_tokens(options.tokens_file);
  if (!tokens.tokens) return usage_error(tokens.error);
  PortTable ports;
  Grants grants;
  if (!options.state_file.empty()) {
    StateRead loaded = load_state(options.state_file, unix_now());
    if (!loaded.table) return usage_error(loaded.error);
    ports = std::move(*loaded.table);
    grants = std::move(loaded.grants);
    if (const zorvane::Error unwritable = state_writable(options.state_file)) return usage_error(unwritable);
  }
  const zorvane::kit::ServerTls tls = zorvane::kit::make_server_tls(options.cert_file, options.key_file);
  if (!tls.context) return usage_error(tls.error);
  if (command_line.check) {
    std::cout << "configuration ok\n"
              << "certificate pin: " << zorvane::certificate_pin(SSL_CTX_get0_certificate(tls.context->native_handle()))
              << "\n";
    return 0;
  }

  std::unique_ptr<StateWriter> state;
  if (!options.state_file.empty()) {
    // Writes a crash left half done are of no use to anyone.
    remove_stale_temporaries(options.state_file);
    // Written once now, so that a file the relay cannot replace shows at
    // start rather than at the first registration.
    if (const zorvane::Error failed = save_state(options.state_file, ports, grants))
      return usage_error("cannot write state file " + options.state_file + ": " + failed.detail);
    state = std::make_unique<StateWriter>(options.state_file);
  }

  // A loop per thread, each connection on one of them in turn: TLS and the
  // copies of carrying use every core, and a connection's own work never
  // crosses threads. What connections share is in Relay, under its rules.
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *loops.front();
  tcp::acceptor acceptor(io);
  if (const zorvane::Error error = zorvane::kit::open_listener(acceptor, options.listen)) {
    std::cerr << PROGRAM << ": " << zorvane::error_text(error) << "\n";
    return 1;
  }
  const Limits& limits = options.limits;
  Relay relay{*tls.context,
              std::move(*tokens.tokens),
              std::move(ports),
              state.get(),
              Devices(),
              limits,
              AddressLimits(limits.connections_per_address, limits.token_failures),
              false,
              1,
              std::move(grants)};

  zorvane::kit::emit_event({{"event", "listening"},
                            {"address", options.listen.host},
                            {"port", acceptor.local_endpoint().port()},
                            {"tokens", relay.tokens.digests.size()},
                            {"devices", relay.ports.entries().size()},
                            {"portsPerToken", limits.ports_per_token},
                            {"portIdleDays", limits.port_idle_days},
                            {"idlePingSeconds", limits.idle_ping.count()},
                            {"carryPingSeconds", limits.carry_ping.count()},
                            {"connectionsPerAddress", limits.connections_per_address},
                            {"tokenFailures", limits.token_failures},
                            {"threads", threads}});

  // New ports are on disk before anyone learns them, so nothing is lost by
  // leaving at once.
  asio::signal_set stop_signals(io);
  zorvane::kit::exit_on_stop_signals(stop_signals);

  // Each runs for as long as the relay does; should one end, the relay says
  // which and stops with status 1 rather than go on without it.
  using zorvane::kit::spawn_lifelong;
  spawn_lifelong(io, PROGRAM, "port sweep", sweep_ports(relay));
  spawn_lifelong(io, PROGRAM, "grant expiry", expire_grants(relay));
  spawn_lifelong(io, PROGRAM, "reload on SIGHUP",
                 reload_on_hangup(*tls.context, relay.lock, options.cert_file, options.key_file));
  spawn_lifelong(io, PROGRAM, "reload on change",
                 reload_on_change(*tls.context, relay.lock, options.cert_file, options.key_file));
  // Only the accept task, on the first loop, hands out loops.
  auto make_socket = [&loops, next = std::size_t{0}]() mutable { return tcp::socket(*loops[next++ % loops.size()]); };
  spawn_lifelong(io, PROGRAM, "accept",
                 zorvane::kit::accept_connections(
                     acceptor, std::move(make_socket),
                     [&relay](tcp::socket socket) { return serve_relay_connection(std::move(socket), relay); },
                     std::string(PROGRAM)));
  // The other loops wait for connections rather than end for want of work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    keep.push_back(asio::make_work_guard(*loops[i]));
    helpers.emplace_back([&loop = *loops[i]] { loop.run(); });
  }
  io.run();
  // Only a stop signal ends the relay, and it leaves without returning here.
  std::cerr << PROGRAM << ": the event loop ran out of work; stopping\n";
  std::fflush(stdout);
  ::_exit(1);  // the other loops never end by themselves
}
