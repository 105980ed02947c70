#pragma once
// Server mode: one run per start. The run owns an event loop on a thread of
// its own and one device agent per device, each a coroutine on that loop with
// the agent tunnels it starts. Stopping cancels the run on its loop and
// returns at once; the loop's thread ends when the last activity has ended.
//
// Threading: the functions here are for the run's owner (the control server,
// or a test), one thread. ServerRunState is touched only on the run's loop.

#include <memory>
#include <string>

#include "adb/device_list.hpp"
#include "app/app_state.hpp"
#include "app/run_loop.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

struct ServerRunState;

struct ServerRun {
  RunLoop loop;  // first, so that it is joined before the state goes
  std::shared_ptr<ServerRunState> state;
  bool stop_requested = false;
  ~ServerRun();
};

// Starts one agent per device on a new run, each with `token`. Null when no
// thread can be had. Touches no flag and writes no log line.
std::unique_ptr<ServerRun> start_server_run(const DeviceList& devices, std::string token, AppState state,
                                            std::string relay_base = std::string(RELAY_BASE));

// Stops every agent and agent tunnel of the run, on its loop: their relay
// connections close and their pauses end. Returns at once; the run's loop
// then runs out of work and its thread ends (RunLoop::wait_stopped).
void stop_server_run(ServerRun& run);

struct StartServerResult {
  std::unique_ptr<ServerRun> run;  // null when it could not start
  std::string error;
};

// The start-server action once its checks have passed: sets server_running
// and starts the run.
StartServerResult start_server_mode(const AppState& state, const DeviceList& devices, std::string token,
                                    std::string relay_base = std::string(RELAY_BASE));

// The stop-server action: clears server_running, stops `run` if there is
// one, and logs "服务端已停止".
void stop_server_mode(const AppState& state, ServerRun* run);

}  // namespace zorvane
