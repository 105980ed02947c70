#include "sharing/device_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "relay/relay_wire.hpp"
#include "sharing/agent_tunnel.hpp"

namespace zorvane {

namespace asio = boost::asio;

namespace {

constexpr auto RETRY_PAUSE = std::chrono::seconds(3);

void start_agent_tunnel(DeviceAgent& agent, const asio::any_io_executor& executor, std::string url,
                        const std::string& serial, const AppState& state) {
  std::erase_if(agent.tunnels, [](const std::weak_ptr<Stoppable>& t) { return t.expired(); });
  auto tunnel = std::make_shared<Stoppable>(executor);
  agent.tunnels.push_back(tunnel);
  asio::co_spawn(executor, agent_tunnel(std::move(tunnel), std::move(url), serial, state), rethrow_failure);
}

// Registers the device on the open connection and reports every
// acknowledgement until the connection ends or the agent is stopped. A failed
// send is a lost connection like any other: the device must not stay
// unregistered until server mode is started anew.
asio::awaitable<void> serve_connection(DeviceAgent& agent, const Device& device, const std::string& token,
                                       const AppState& state, const std::string& relay_base) {
  RelayConnection& connection = *agent.self.connection;
  const std::string send_error =
      co_await relay_send(connection, RelayMessageKind::text, register_message(device.serial, device.model));
  if (!send_error.empty() || agent.self.stopped) co_return;
  push_log(state, device.serial + ": 已同步到云端");
  start_agent_tunnel(agent, co_await asio::this_coro::executor,
                     adb_agent_url(relay_base, device.serial, token), device.serial, state);
  for (;;) {
    const RelayItem item = co_await relay_receive(connection);
    if (agent.self.stopped || item.kind == RelayItemKind::end || item.kind == RelayItemKind::error) co_return;
    if (item.kind != RelayItemKind::text) continue;
    if (const auto port = register_ack_port(item.payload)) push_log(state, device.serial + ": 远程端口 " + *port);
  }
}

}  // namespace

asio::awaitable<void> device_agent(std::shared_ptr<DeviceAgent> agent, Device device, std::string token,
                                   AppState state, std::string relay_base) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string url = agent_url(relay_base, device.serial, token);
  Stoppable& self = agent->self;
  while (!self.stopped) {
    self.connection = new_relay_connection(executor);
    const std::string error = co_await relay_connect(*self.connection, url);
    if (self.stopped) break;
    if (error.empty()) {
      co_await serve_connection(*agent, device, token, state, relay_base);
    } else {
      push_log(state, device.serial + ": 连接失败 " + error);
    }
    // Closed here, at once, without a closing handshake.
    self.connection.reset();
    if (!co_await pause_unless_stopped(self, RETRY_PAUSE)) break;
  }
  self.connection.reset();
}

void stop_device_agent(DeviceAgent& agent) noexcept {
  stop_activity(agent.self);
  for (const std::weak_ptr<Stoppable>& tunnel : agent.tunnels)
    if (const auto t = tunnel.lock()) stop_activity(*t);
}

}  // namespace zorvane
