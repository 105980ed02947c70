#include "sharing/server_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <vector>

#include "app/event_log.hpp"
#include "sharing/device_agent.hpp"

namespace zorvane {

namespace asio = boost::asio;

struct ServerRunState {
  std::vector<std::shared_ptr<DeviceAgent>> agents;
};

ServerRun::~ServerRun() = default;

std::unique_ptr<ServerRun> start_server_run(const DeviceList& devices, std::string token, AppState state,
                                            std::string relay_base) {
  auto run = std::make_unique<ServerRun>();
  run->state = std::make_shared<ServerRunState>();
  const auto executor = run->loop.executor();
  for (const Device& device : devices) {
    auto agent = std::make_shared<DeviceAgent>(executor);
    run->state->agents.push_back(agent);
    asio::co_spawn(executor, device_agent(std::move(agent), device, token, state, relay_base), rethrow_failure);
  }
  if (!run->loop.start()) return nullptr;
  return run;
}

void stop_server_run(ServerRun& run) {
  if (std::exchange(run.stop_requested, true)) return;
  asio::post(run.loop.executor(), [state = run.state] {
    for (const auto& agent : state->agents) stop_device_agent(*agent);
  });
}

StartServerResult start_server_mode(const AppState& state, const DeviceList& devices, std::string token,
                                    std::string relay_base) {
  StartServerResult result;
  result.run = start_server_run(devices, std::move(token), state, std::move(relay_base));
  if (!result.run) {
    result.error = "cannot start a thread for server mode";
    return result;
  }
  state.server_running->store(true);
  return result;
}

void stop_server_mode(const AppState& state, ServerRun* run) {
  state.server_running->store(false);
  if (run != nullptr) stop_server_run(*run);
  push_log(state, "服务端已停止");
}

}  // namespace zorvane
