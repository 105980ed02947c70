/*
 * Starts, follows and stops a server-mode run on its own event loop. start_server_run builds the
 * shared run state, one agent context and the agent set, posts the first agents onto the loop and
 * spawns a coroutine that waits until following is asked for. After start, every change to
 * ServerRunState is posted to the loop, so the owner's thread never touches it directly.
 * start_server_mode and stop_server_mode wrap this with the server_running flag and, on stop, a
 * log line.
 */
#include "sharing/server_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/event_log.hpp"
#include "sharing/agent_set.hpp"

namespace zorvane {

namespace asio = boost::asio;

struct ServerRunState {
  explicit ServerRunState(const asio::any_io_executor& executor) : follow_asked(executor) {}
  StopSignalPtr stop;
  std::shared_ptr<AgentSet> agents;
  FollowTimes follow_times;
  // Waited on until follow_device_list or the stop; it also keeps the loop
  // busy until then, so that a run started with no device is still there to
  // follow the list.
  asio::steady_timer follow_asked;
  // Set on the loop before the timer is cancelled, so a follow asked for before the coroutine
  // first runs is not lost: the coroutine sees it and skips the wait.
  bool follow = false;
};

namespace {

// The timer is set never to expire, so only a cancel wakes it: from follow_device_list or from the
// stop registration. The wait's error is ignored because cancellation is the expected way out.
asio::awaitable<void> follow_when_asked(std::shared_ptr<ServerRunState> state) {
  const StopRegistration on_stop = state->stop->on_stop([raw = state.get()] { raw->follow_asked.cancel(); });
  if (!state->follow && !state->stop->stopped()) {
    state->follow_asked.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await state->follow_asked.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Reached both after a follow request and after a stop; only the first starts the follower.
  if (state->stop->stopped()) co_return;
  co_await follow_devices(std::make_shared<DeviceFollower>(state->agents, state->follow_times));
}

}  // namespace

ServerRun::~ServerRun() = default;

std::unique_ptr<ServerRun> start_server_run(const DeviceList& devices, std::string token, AppState state,
                                            ServerRunOptions options) {
  auto run = std::make_unique<ServerRun>();
  const auto executor = run->loop.executor();
  run->state = std::make_shared<ServerRunState>(executor);
  run->state->follow_times = options.times;
  run->state->stop = make_stop_signal(executor);
  RelayTrustPtr trust = make_relay_trust(options.relay.pin, state);
  auto context = std::make_shared<const AgentContext>(AgentContext{.token = std::move(token),
                                                                   .relay_base = std::move(options.relay.base),
                                                                   .trust = std::move(trust),
                                                                   .state = std::move(state),
                                                                   .connect_deadline = options.connect_deadline,
                                                                   .keep_alive = options.keep_alive,
                                                                   .adb = adb_server_address_from_environment(),
                                                                   .grants = options.grants});
  auto agents = std::make_shared<AgentSet>(run->state->stop, std::move(context));
  run->state->agents = agents;
  // Posted, so that these agents are made on the loop's own thread like every
  // later one.
  asio::post(executor, [agents, devices] { start_agents(*agents, devices); });
  asio::co_spawn(executor, follow_when_asked(run->state), rethrow_failure);
  // A failed thread start returns null and drops the run; start_server_mode reports it as an
  // error.
  if (!run->loop.start()) return nullptr;
  return run;
}

void follow_device_list(ServerRun& run) {
  asio::post(run.loop.executor(), [state = run.state] {
    state->follow = true;
    state->follow_asked.cancel();
  });
}

void stop_server_run(ServerRun& run) {
  asio::post(run.loop.executor(), [state = run.state] { state->stop->stop(); });
}

StartServerResult start_server_mode(const AppState& state, const DeviceList& devices, std::string token,
                                    RelayTarget relay, std::shared_ptr<GrantDesk> grants) {
  StartServerResult result;
  result.run = start_server_run(devices, std::move(token), state, {.relay = std::move(relay), .grants = std::move(grants)});
  if (!result.run) {
    result.error = {ErrorKind::plain, "cannot start a thread for server mode"};
    return result;
  }
  follow_device_list(*result.run);
  // Set only once the run has started, so a failed start leaves the flag as it was.
  state.server_running->store(true);
  return result;
}

void stop_server_mode(const AppState& state, ServerRun* run) {
  // Cleared even when run is null, before the stop is posted.
  state.server_running->store(false);
  if (run != nullptr) stop_server_run(*run);
  push_log(state, "服务端已停止");
}

}  // namespace zorvane
