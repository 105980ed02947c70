#include "sharing/server_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "app/event_log.hpp"
#include "sharing/agent_set.hpp"

namespace zorvane {

namespace asio = boost::asio;

struct ServerRunState {
  StopSignalPtr stop;
  std::shared_ptr<AgentSet> agents;
};

ServerRun::~ServerRun() = default;

std::unique_ptr<ServerRun> start_server_run(const DeviceList& devices, std::string token, AppState state,
                                            ServerRunOptions options) {
  auto run = std::make_unique<ServerRun>();
  run->state = std::make_shared<ServerRunState>();
  const auto executor = run->loop.executor();
  run->state->stop = make_stop_signal(executor);
  auto context = std::make_shared<const AgentContext>(AgentContext{.token = std::move(token),
                                                                   .relay_base = std::move(options.relay_base),
                                                                   .state = std::move(state),
                                                                   .connect_deadline = options.connect_deadline,
                                                                   .keep_alive = options.keep_alive,
                                                                   .adb = adb_server_address_from_environment()});
  auto agents = std::make_shared<AgentSet>(run->state->stop, std::move(context));
  run->state->agents = agents;
  // Posted, so that these agents are made on the loop's own thread like every
  // later one.
  asio::post(executor, [agents, devices] { start_agents(*agents, devices); });
  if (options.follow_devices)
    asio::co_spawn(executor, follow_devices(std::make_shared<DeviceFollower>(agents, options.times)),
                   rethrow_failure);
  if (!run->loop.start()) return nullptr;
  return run;
}

void stop_server_run(ServerRun& run) {
  asio::post(run.loop.executor(), [state = run.state] { state->stop->stop(); });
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
