#include "sharing/server_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "app/event_log.hpp"
#include "sharing/agent_set.hpp"

namespace zorvane {

namespace asio = boost::asio;

struct ServerRunState {
  std::shared_ptr<AgentSet> agents;
  std::shared_ptr<DeviceFollower> follower;  // null when the run does not follow the list
};

ServerRun::~ServerRun() = default;

std::unique_ptr<ServerRun> start_server_run(const DeviceList& devices, std::string token, AppState state,
                                            ServerRunOptions options) {
  auto run = std::make_unique<ServerRun>();
  run->state = std::make_shared<ServerRunState>();
  const auto executor = run->loop.executor();
  auto agents = std::make_shared<AgentSet>(executor, std::move(token), std::move(state), std::move(options.relay_base));
  run->state->agents = agents;
  // Posted, so that these agents are made on the loop's own thread like every
  // later one.
  asio::post(executor, [agents, devices] { start_agents(*agents, devices); });
  if (options.follow_devices) {
    auto follower = std::make_shared<DeviceFollower>(executor, agents, options.times);
    run->state->follower = follower;
    asio::co_spawn(executor, follow_devices(std::move(follower)), rethrow_failure);
  }
  if (!run->loop.start()) return nullptr;
  return run;
}

void stop_server_run(ServerRun& run) {
  if (std::exchange(run.stop_requested, true)) return;
  asio::post(run.loop.executor(), [state = run.state] {
    if (state->follower) stop_following(*state->follower);
    stop_all_agents(*state->agents);
  });
}

StartServerResult start_server_mode(const AppState& state, const DeviceList& devices, std::string token,
                                    std::string relay_base) {
  StartServerResult result;
  result.run = start_server_run(devices, std::move(token), state, {.relay_base = std::move(relay_base)});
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
