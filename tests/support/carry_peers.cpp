/*
 * Coroutine helpers that play a device host toward the relay. register_agent connects on the agent
 * URL, sends a register message and reads the first text reply as the ack. open_ready opens a data
 * connection and sends carry-ready. Each failure step puts its reason in an error string rather
 * than throwing, so a scenario can assert on it.
 */
#include "support/carry_peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "wire/relay_protocol.hpp"

namespace zorvane::test {

namespace asio = boost::asio;

asio::awaitable<std::string> next_text(RelayConnection& connection, std::string& error) {
  for (;;) {
    // Binary items are skipped. Any other kind that is not text ends the wait with an empty
    // result, so callers tell failure by `error`, never by the empty string.
    const RelayItem item = co_await relay_receive(connection);
    if (item.kind == RelayItemKind::text) co_return std::string(item.payload);
    if (item.kind == RelayItemKind::binary) continue;
    error = item.kind == RelayItemKind::error ? error_text(item.error) : "ended";
    co_return std::string{};
  }
}

asio::awaitable<AgentPeer> register_agent(std::string base, std::string serial, std::string token) {
  AgentPeer agent;
  auto connected = co_await test::connect_relay(wire::agent_url(base, serial, token));
  if (!connected.connection) {
    agent.error = connected.error;
    co_return agent;
  }
  const Error sent =
      co_await relay_send(*connected.connection, RelayMessageKind::text, wire::register_message(serial, "Pixel"));
  agent.error = error_text(sent);
  // The ack is read only after a successful send. The connection is kept even when reading the ack
  // failed, so the caller decides when it closes.
  if (agent.error.empty()) agent.ack = co_await next_text(*connected.connection, agent.error);
  agent.connection = std::move(connected.connection);
  co_return agent;
}

asio::awaitable<RelayConnectResult> open_ready(std::string base, std::string serial, std::string token) {
  auto connected = co_await test::connect_relay(wire::adb_agent_url(base, serial, token));
  if (connected.connection) {
    const std::string ready = wire::carry_ready_message();
    const Error sent = co_await relay_send(*connected.connection, RelayMessageKind::text, ready);
    connected.error = error_text(sent);
    // A failed carry-ready drops the connection, so a non-null connection in the result always
    // means ready was sent.
    if (!connected.error.empty()) connected.connection.reset();
  }
  co_return connected;
}

}  // namespace zorvane::test
