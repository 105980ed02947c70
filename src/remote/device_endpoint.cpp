/*
 * Binds the endpoint's loopback listener away from the emulator ports, then accepts the local adb
 * server's connections on it and starts a session for each. The accept loop keeps going through
 * transient errors after a short pause, and ends when the run's stop closes the acceptor.
 */
#include "remote/device_endpoint.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "app/close_on_exec.hpp"
#include "app/run_loop.hpp"

namespace zorvane {

namespace asio = boost::asio;

ListenSocket bind_endpoint_listener() {
  // A port in the range stays bound while the next one is picked, so the
  // same one cannot come back.
  std::vector<int> in_range;
  ListenSocket bound;
  // Up to 64 binds to a system-picked port: each bind that lands in 5555-5585 stays open so that
  // the next bind cannot get it back. The loop ends on the first failed bind or the first bind
  // outside the range. If all 64 land inside the range, the plain error is returned.
  for (int attempt = 0; attempt < 64; ++attempt) {
    bound = bind_client_listener("127.0.0.1", 0);
    if (bound.fd < 0 || bound.port < EMULATOR_PORT_FIRST || bound.port > EMULATOR_PORT_LAST) break;
    in_range.push_back(bound.fd);
    bound = {.fd = -1, .port = 0, .error = {.kind = ErrorKind::plain, .detail = "no free port outside 5555-5585"}};
  }
  // Only the in-range sockets are closed; the returned one stays open.
  for (const int fd : in_range) ::close(fd);
  return bound;
}

asio::awaitable<void> accept_endpoint_sessions(asio::ip::tcp::acceptor& acceptor, EndpointSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  const StopRegistration close_at_stop = settings.stop->on_stop([&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  while (!settings.stop->stopped()) {
    asio::ip::tcp::socket local(executor);
    const boost::system::error_code ec = co_await accept_close_on_exec(acceptor, local);
    if (!ec) {
      auto session = std::make_shared<EndpointSession>(std::move(local), settings);
      asio::co_spawn(executor, serve_endpoint_session(std::move(session)), rethrow_failure);
      continue;
    }
    // A closed acceptor or an aborted accept means the stop came.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    // Out of descriptors or the like: try again shortly.
    const bool go_on = co_await settings.stop->pause(std::chrono::milliseconds(50));
    if (!go_on) co_return;
  }
}

}  // namespace zorvane
