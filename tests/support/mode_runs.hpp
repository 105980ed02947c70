#pragma once
// The two modes' runs as tests drive them: client mode on a free port instead
// of 5038, and server mode for devices a test names, each talking to a relay
// the test started. Every run is waited for ("stopped": its loop out of work
// and its thread joined) before the test ends, so that no thread of ours is
// still tearing down TLS state when the process exits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "remote/client_mode.hpp"
#include "sharing/server_mode.hpp"

namespace zorvane::test {

// Client runs that a test has stopped, waited for when this goes. Tunnels
// still open end when their relay goes, so declare this before the relay (it
// then goes after it).
struct StoppedRuns {
  StoppedRuns() = default;
  StoppedRuns(const StoppedRuns&) = delete;
  StoppedRuns& operator=(const StoppedRuns&) = delete;
  ~StoppedRuns();
  std::vector<std::unique_ptr<ClientRun>> runs;
};

// Whether a test's client mode keeps relay connections ready, as the program
// does, and with which settings.
struct WarmUp {
  bool on = true;
  WarmSettings settings{};
};

// No relay connection opened ahead: each local connection opens its own when
// it arrives, as the only connection the relay sees. For tests whose relay
// plays its part from the moment a connection opens.
inline const WarmUp NO_WARM_UP{.on = false};

// Client mode as the control server runs it, with the token "test-token".
struct ClientMode {
  // `relay_base` is the test relay's; the test CA becomes the trusted root.
  ClientMode(StoppedRuns& stopped, const std::string& relay_base, std::uint16_t remote_port = 22000,
             WarmUp warm = {});
  ~ClientMode();  // stops client mode; the run goes to `stopped`
  ClientMode(const ClientMode&) = delete;
  ClientMode& operator=(const ClientMode&) = delete;

  // The stop-client action; the run goes to `stopped`.
  void stop();
  // The start-client action again, on `local_port`; false with `error` set
  // when it could not start.
  bool start(std::uint16_t remote_port, std::uint16_t local_port, std::string& error);

  AppState state;
  std::uint16_t port = 0;  // where the running listener listens, 0 if none
  std::string relay_base;
  WarmUp warm;
  StoppedRuns& stopped;
  std::unique_ptr<ClientRun> run;
};

// Server-mode runs of one device each, sharing one state; a test may share
// devices with different relays. The devices are named, not listed by an adb
// server: the runs are never asked to follow the device list. Stopping waits until every
// run has stopped.
struct SharedDevices {
  SharedDevices();
  ~SharedDevices();  // stops and waits, as stop() does
  SharedDevices(const SharedDevices&) = delete;
  SharedDevices& operator=(const SharedDevices&) = delete;

  // `options` as the test wants them; their relay base is set here.
  void share(const std::string& serial, const std::string& model, const std::string& token,
             const std::string& relay_base, ServerRunOptions options = {});
  // Stops every run; true once all have stopped, false when `timeout` passed first.
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  AppState state;
  std::vector<std::unique_ptr<ServerRun>> runs;
};

}  // namespace zorvane::test
