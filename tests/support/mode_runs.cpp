/*
 * Drives the program's client-mode and server-mode start and stop calls for tests, each against
 * its own AppState. ClientMode starts client mode on a free local port with a stored token. It
 * hands each stopped run to a StoppedRuns, which waits for all of them when it is destroyed.
 * SharedDevices starts one server run per shared device, then stops them and waits for them in its
 * destructor.
 */
#include "support/mode_runs.hpp"

#include <gtest/gtest.h>

#include "support/relay_process.hpp"

namespace zorvane::test {
namespace {

// Stopped runs end at once unless a tunnel is still carrying data; a relay
// that has gone ends those too. Generous: the machine may be busy.
constexpr auto STOP_PATIENCE = std::chrono::seconds(30);

}  // namespace

StoppedRuns::~StoppedRuns() {
  for (const auto& run : runs)
    EXPECT_TRUE(run->loop.wait_stopped(STOP_PATIENCE)) << "a client run still had work after its relay went";
}

ClientMode::ClientMode(StoppedRuns& stopped_runs, const std::string& base, std::uint16_t remote_port,
                       WarmUp warm_settings)
    : relay_base(base), warm(warm_settings), stopped(stopped_runs) {
  trust_test_ca();
  write_token(state, "test-token");
  std::string error;
  // Local port 0 asks for a free port. A failed start leaves `run` empty and `port` 0, and its
  // error text is dropped here.
  start(remote_port, 0, error);
}

ClientMode::~ClientMode() {
  if (run) stop();
}

void ClientMode::stop() {
  stop_client_mode(state, run.get());
  // stop_client_mode is called even when no run is held.
  if (run) stopped.runs.push_back(std::move(run));
  port = 0;
}

bool ClientMode::start(std::uint16_t remote_port, std::uint16_t local_port, std::string& error) {
  StartClientResult started =
      start_client_mode(state, remote_port, read_token(state), local_port, {.base = relay_base}, warm.settings);
  // `error` is overwritten even when the start succeeds.
  error = error_text(started.error);
  if (!started.run) return false;
  if (warm.on) begin_warm_up(*started.run);
  run = std::move(started.run);
  port = run->port;
  return true;
}

SharedDevices::SharedDevices() { trust_test_ca(); }

SharedDevices::~SharedDevices() {
  EXPECT_TRUE(stop()) << "a server run still had work after its stop";
}

void SharedDevices::share(const std::string& serial, const std::string& model, const std::string& token,
                          const std::string& relay_base, ServerRunOptions options) {
  options.relay.base = relay_base;
  auto run = start_server_run({{serial, model}}, token, state, std::move(options));
  ASSERT_TRUE(run) << "no thread for a server run";
  runs.push_back(std::move(run));
}

bool SharedDevices::stop(std::chrono::milliseconds timeout) {
  for (const auto& run : runs) stop_server_run(*run);
  bool all = true;
  // Every run is stopped before any is waited for, so they wind down together. `&& all` comes last
  // so that one failed wait does not skip the waits for later runs.
  for (const auto& run : runs) all = run->loop.wait_stopped(timeout) && all;
  return all;
}

}  // namespace zorvane::test
