#include "sharing/device_agent.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "app/event_log.hpp"
#include "sharing/agent_tunnel.hpp"
#include "sharing/relay_connection.hpp"
#include "sharing/relay_wire.hpp"
#include "sharing/task_thread.hpp"

namespace zorvane {

namespace asio = boost::asio;

namespace {

constexpr auto RETRY_PAUSE = std::chrono::seconds(3);
// How soon a stop reaches an agent whose relay stays silent.
constexpr auto STOP_CHECK_INTERVAL = std::chrono::milliseconds(200);

// One open agent connection, shared by the task that reads it and the watcher
// that aborts it when server mode is stopped. Both run on the agent's single
// thread, so the flags need no lock.
struct OpenConnection {
  RelayConnectionPtr connection;
  asio::steady_timer stop_check;
  bool finished = false;         // the reader is done; the watcher must leave
  bool stop_seen = false;        // the watcher aborted the connection
};

// A relay that never sends anything would otherwise keep a stopped agent
// connected for ever, since the reader only looks at the flag between messages.
asio::awaitable<void> watch_for_stop(std::shared_ptr<OpenConnection> open, AppState state) {
  for (;;) {
    open->stop_check.expires_after(STOP_CHECK_INTERVAL);
    boost::system::error_code ec;
    co_await open->stop_check.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (open->finished) co_return;
    if (!state.server_running->load()) {
      open->stop_seen = true;
      relay_abort(*open->connection);
      co_return;
    }
  }
}

enum class Outcome { lost, stopped };

// Registers the device on an open connection and reports every acknowledgement
// until the connection ends or server mode is seen stopped.
asio::awaitable<Outcome> serve_connection(RelayConnectionPtr connection, const std::string& serial,
                                          const std::string& model, const std::string& token,
                                          const AppState& state, const std::string& relay_base) {
  const auto executor = co_await asio::this_coro::executor;
  auto open = std::make_shared<OpenConnection>(OpenConnection{std::move(connection), asio::steady_timer(executor)});
  asio::co_spawn(executor, watch_for_stop(open, state), asio::detached);

  Outcome outcome = Outcome::lost;
  // A failed send is a lost connection like any other: the device must not
  // stay unregistered until server mode is started anew.
  if ((co_await relay_send(*open->connection, RelayMessageKind::text, register_message(serial, model))).empty()) {
    push_log(state, serial + ": 已同步到云端");
    start_agent_tunnel(adb_agent_url(relay_base, serial, token), serial, state);
    for (;;) {
      if (!state.server_running->load()) {
        outcome = Outcome::stopped;
        break;
      }
      const RelayItem item = co_await relay_receive(*open->connection);
      if (item.kind == RelayItemKind::end || item.kind == RelayItemKind::error) break;
      if (item.kind != RelayItemKind::text) continue;
      if (const auto port = register_ack_port(item.payload)) push_log(state, serial + ": 远程端口 " + *port);
    }
  }
  if (open->stop_seen) outcome = Outcome::stopped;
  open->finished = true;
  open->stop_check.cancel();
  // Released here, not when the watcher lets go of `open`: no closing handshake.
  open->connection.reset();
  co_return outcome;
}

}  // namespace

void share_device(std::string serial, std::string model, std::string token, AppState state,
                  std::string relay_base) {
  // Built first: the captures below move the values away.
  std::string url = agent_url(relay_base, serial, token);
  start_task_thread([url = std::move(url), serial = std::move(serial), model = std::move(model),
                     token = std::move(token), state = std::move(state), relay_base = std::move(relay_base)]() mutable {
    return device_agent(std::move(url), std::move(serial), std::move(model), std::move(token), std::move(state),
                        std::move(relay_base));
  });
}

asio::awaitable<void> device_agent(std::string agent_url, std::string serial, std::string model,
                                   std::string token, AppState state, std::string relay_base) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  do {
    RelayConnectResult attempt = co_await relay_connect(agent_url);
    if (!attempt.connection) {
      push_log(state, serial + ": 连接失败 " + attempt.error);
    } else if (co_await serve_connection(std::move(attempt.connection), serial, model, token, state, relay_base) ==
               Outcome::stopped) {
      co_return;
    }
    pause.expires_after(RETRY_PAUSE);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } while (state.server_running->load());
}

}  // namespace zorvane
