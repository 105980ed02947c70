// A fake Android device for tests and benchmarks: the device side of the ADB
// transport over TCP on 127.0.0.1, for a real adb server to `adb connect` to.
// It runs one or many devices on one thread, offers shell and sync (version
// 1) with files kept in memory, and writes one JSON event per line on stdout.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_device/device_connection.hpp"
#include "fake_device/fake_device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using zorvane::fake_device::DeviceState;
using zorvane::fake_device::emit;

namespace {

using Devices = std::vector<std::unique_ptr<DeviceState>>;

std::uint64_t next_connection_id = 1;

void report_exception(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "fake device: task failed: " << e.what() << std::endl;
  }
}

bool listen(DeviceState& device, std::uint16_t port, std::string& error) {
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  device.acceptor.open(endpoint.protocol(), ec);
  // Set so that `start` gets the same port back right after `stop`.
  if (!ec) device.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) device.acceptor.bind(endpoint, ec);
  if (!ec) device.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    device.acceptor.close(ignored);
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  device.port = device.acceptor.local_endpoint().port();
  emit({{"event", "listening"},
        {"device", device.index},
        {"port", device.port},
        {"model", device.properties.at("ro.product.model")},
        {"serial", "127.0.0.1:" + std::to_string(device.port)}});
  return true;
}

asio::awaitable<void> accept_connections(DeviceState& device) {
  for (;;) {
    tcp::socket socket(device.acceptor.get_executor());
    error_code ec;
    co_await device.acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !device.acceptor.is_open()) co_return;
    if (ec) continue;  // a host that went away before the accept finished
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, zorvane::fake_device::serve_device_connection(std::move(socket), device, next_connection_id++),
                   report_exception);
  }
}

// Closes a device's connections; returns how many there were. The closers
// remove their own entries as the connections end, so run them from a copy.
std::size_t close_connections(DeviceState& device) {
  const auto closers = device.connections;
  for (const auto& [id, hooks] : closers) hooks.close();
  return closers.size();
}

void control(const std::string& line, Devices& devices) {
  std::istringstream words(line);
  std::string verb;
  unsigned index = 0;
  std::string rest;
  if (!(words >> verb >> index) || (words >> rest) || index >= devices.size()) {
    emit({{"event", "control-error"}, {"line", line}});
    return;
  }
  DeviceState& device = *devices[index];
  if (verb == "drop") {
    emit({{"event", "dropped"}, {"device", index}, {"port", device.port}, {"connections", close_connections(device)}});
  } else if (verb == "stop") {
    error_code ignored;
    device.acceptor.close(ignored);
    close_connections(device);
    emit({{"event", "stopped"}, {"device", index}, {"port", device.port}});
  } else if (verb == "start" && !device.acceptor.is_open()) {
    std::string error;
    if (listen(device, device.port, error))
      asio::co_spawn(device.acceptor.get_executor(), accept_connections(device), report_exception);
    else
      emit({{"event", "control-error"}, {"line", line}, {"detail", error}});
  } else {
    emit({{"event", "control-error"}, {"line", line}});
  }
}

// Control lines from stdin. The end of stdin means whoever started us has
// gone (a test that crashed, say): leave rather than linger.
asio::awaitable<void> read_control(asio::posix::stream_descriptor& input, Devices& devices) {
  std::string buffer;
  for (;;) {
    error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(input, asio::dynamic_buffer(buffer), '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::fflush(stdout);
      ::_exit(0);
    }
    control(buffer.substr(0, n - 1), devices);
    buffer.erase(0, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A host that goes away mid-write, or a test that stops reading our stdout,
  // must give an error, not end every device.
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  const auto options = zorvane::fake_device::parse_options(argc, argv, error);
  if (!options) {
    std::cerr << "fake device: " << error << "\n" << zorvane::fake_device::usage_text();
    return 2;
  }
  if (options->help) {
    std::cout << zorvane::fake_device::usage_text();
    return 0;
  }

  asio::io_context io(1);
  Devices devices;
  for (unsigned i = 0; i < options->count; ++i) {
    devices.push_back(std::make_unique<DeviceState>(io.get_executor(), i, zorvane::fake_device::model_of(*options, i),
                                                    options->max_payload));
    const std::uint16_t port = options->port == 0 ? 0 : static_cast<std::uint16_t>(options->port + i);
    if (!listen(*devices.back(), port, error)) {
      std::cerr << "fake device: " << error << "\n";
      return 1;
    }
    asio::co_spawn(io, accept_connections(*devices.back()), report_exception);
  }

  // Nothing is worth saving on the way out: leave at once.
  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  stop_signals.async_wait([](const error_code& ec, int) {
    if (ec) return;
    std::fflush(stdout);
    ::_exit(0);
  });

  // A pipe, socket or terminal on stdin carries control lines. /dev/null or
  // a file would read as an immediate end, which is no request to leave: then
  // there is no control channel.
  asio::posix::stream_descriptor input(io);
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO))) {
    error_code ec;
    input.assign(::dup(STDIN_FILENO), ec);
    if (!ec) asio::co_spawn(io, read_control(input, devices), report_exception);
  }

  io.run();
  return 0;
}
