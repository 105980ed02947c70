/*
 * Wraps relay_connect, so that a test gets either a connection or the error's text from a single
 * co_await on the current executor.
 */
#include "support/relay_client.hpp"

#include <boost/asio/this_coro.hpp>

namespace zorvane::test {

boost::asio::awaitable<RelayConnectResult> connect_relay(std::string url, RelayTrustPtr trust) {
  RelayConnectionPtr connection = new_relay_connection(co_await boost::asio::this_coro::executor);
  const Error error = co_await relay_connect(*connection, std::move(url), RELAY_CONNECT_DEADLINE, std::move(trust));
  // On failure the connection object is dropped and only the error's text is returned.
  if (error) co_return RelayConnectResult{nullptr, error_text(error)};
  co_return RelayConnectResult{std::move(connection), {}};
}

}  // namespace zorvane::test
