#pragma once
// Server mode: one run per start. The run owns an event loop on a thread of
// its own, one device agent per ready device, each a coroutine on that loop
// with the agent tunnels it starts, and the device follower that keeps the
// agents in line with the adb server's device list. Stopping cancels the run
// on its loop and returns at once; the loop's thread ends when the last
// activity has ended (the follower's adb child killed and reaped).
//
// Threading: the functions here are for the run's owner (the control server,
// or a test), one thread. ServerRunState is touched only on the run's loop.

#include <memory>
#include <string>

#include "adb/device_list.hpp"
#include "app/app_state.hpp"
#include "app/error.hpp"
#include "app/run_loop.hpp"
#include "link/relay_connection.hpp"
#include "link/relay_pool.hpp"
#include "link/relay_trust.hpp"
#include "sharing/device_follower.hpp"
#include "sharing/grant_desk.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

struct ServerRunState;

struct ServerRun {
  // Declared first, so that it is destroyed last: the I/O objects in the
  // state must go before the io_context they were made on.
  RunLoop loop;
  std::shared_ptr<ServerRunState> state;
  ~ServerRun();
};

struct ServerRunOptions {
  RelayTarget relay{};
  FollowTimes times{};  // for follow_device_list
  std::chrono::milliseconds connect_deadline = RELAY_CONNECT_DEADLINE;
  // How long a registration may be quiet before it pings the relay (and
  // counts as lost after as long again without an answer).
  std::chrono::milliseconds keep_alive = KEEP_ALIVE_PING;
  // Where the control server's grant requests reach the agents; null: none.
  std::shared_ptr<GrantDesk> grants{};
};

// Starts one agent per device (one per serial), each with `token`. Null when
// no thread can be had. Touches no flag; writes log lines only as devices
// come and go.
std::unique_ptr<ServerRun> start_server_run(const DeviceList& devices, std::string token, AppState state,
                                            ServerRunOptions options = {});

// From now on keeps the run's agents in line with the adb server's device
// list (`adb track-devices -l`). Until then the run keeps exactly the devices
// it was started with. Nothing once the run has stopped. Call once.
void follow_device_list(ServerRun& run);

// Stops every agent and agent tunnel of the run, what it carries, and its
// device follower, on its loop: relay connections close, pauses end, the adb
// child is killed. Returns at once; the run's loop then runs out of work and
// its thread ends (RunLoop::wait_stopped). Safe to call again.
void stop_server_run(ServerRun& run);

struct StartServerResult {
  std::unique_ptr<ServerRun> run;  // null when it could not start
  Error error{};
};

// The start-server action once its checks have passed: sets server_running,
// starts the run and follows the device list.
StartServerResult start_server_mode(const AppState& state, const DeviceList& devices, std::string token,
                                    RelayTarget relay = {}, std::shared_ptr<GrantDesk> grants = nullptr);

// The stop-server action: clears server_running, stops `run` if there is
// one, and logs "服务端已停止".
void stop_server_mode(const AppState& state, ServerRun* run);

}  // namespace zorvane
