// Server mode against the development relay, run as a separate process. Each
// case starts server-mode runs for devices it names and watches the event log
// and the relay's record. Pauses between connections are measured on the
// relay's own clock ("ms" of its events), which no delay in our logging can
// shorten.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "sharing/server_mode.hpp"
#include "support/mode_runs.hpp"
#include "support/ports.hpp"
#include "support/relay_process.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::relay_event;
using test::RelayOptions;
using test::RelayProcess;
using Clock = std::chrono::steady_clock;

// Deadline for things that should come at once; generous for a loaded machine.
constexpr auto PROMPTLY = 10s;
// A pause measured between two of the relay's events can look shorter than it
// was by however late the relay got to the first one; a few hundred
// milliseconds covers a busy machine, and a pause that is really missing
// (an immediate retry) is still far below.
constexpr double OBSERVATION_SLACK = 0.4;

std::ptrdiff_t index_of(const std::vector<std::string>& messages, const std::string& message) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i] == message) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// Seconds between the first two of the relay's events that `match`, once
// there are two.
std::optional<double> seconds_between_first_two(const RelayProcess& relay, const test::EventMatch& match) {
  if (!test::wait_until([&] { return relay.count_events(match) >= 2; }, 20s)) return std::nullopt;
  std::vector<long long> at;
  for (const json& event : relay.events())
    if (match(event)) at.push_back(event.at("ms").get<long long>());
  return static_cast<double>(at[1] - at[0]) / 1000.0;
}

// The ids of the agent connections the relay has opened and not yet seen closed.
std::vector<long long> live_agent_connections(const RelayProcess& relay) {
  std::vector<long long> live;
  for (const json& event : relay.events())
    if (relay_event("open", {{"role", "agent"}})(event)) live.push_back(event.at("id").get<long long>());
  std::erase_if(live, [&](long long id) { return relay.count_events(relay_event("closed", {{"id", id}})) > 0; });
  return live;
}

// The devices these tests name exist nowhere: the runs keep exactly them
// (they are not asked to follow the device list) and ask no adb server.
ServerRunOptions named_only(std::string relay_base) {
  return {.relay = {.base = std::move(relay_base)}};
}

void stop_and_wait(ServerRun& run) {
  stop_server_run(run);
  EXPECT_TRUE(run.loop.wait_stopped(PROMPTLY)) << "the run still had work after its stop";
}

class ServerMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }
};

TEST_F(ServerMode, RegistersLogsPortAndOpensTheDataConnectionOnce) {
  const std::string token = "t&k=1 /x~%";
  RelayProcess relay(RelayOptions{.token = token});
  AppState state;
  const std::string serial = "192.168.1.20:5555";
  // The second device was listed without a model.
  const auto run = start_server_run({{serial, "Pixel \"7\""}, {"emulator-5554", "ADB Device"}}, token, state,
                                    named_only(relay.base()));
  ASSERT_TRUE(run);

  // The relay hands out 22000 and 22001 in the order the registrations reach it.
  for (const std::string& s : {serial, std::string("emulator-5554")}) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(relay.wait_for_event(relay_event("ack", {{"deviceId", s}}), PROMPTLY)) << relay.stderr_text();
    std::string port;
    for (const json& event : relay.events())
      if (relay_event("ack", {{"deviceId", s}})(event)) port = event.at("remotePort").dump();
    EXPECT_TRUE(port == "22000" || port == "22001") << port;
    ASSERT_TRUE(test::wait_for_log(state, s + ": 远程端口 " + port, PROMPTLY));
    ASSERT_TRUE(test::wait_for_log(state, s + ": 隧道就绪", PROMPTLY));
    const auto messages = test::log_messages(state);
    const auto registered = index_of(messages, s + ": 已同步到云端");
    ASSERT_GE(registered, 0);
    EXPECT_LT(registered, index_of(messages, s + ": 远程端口 " + port));
    EXPECT_LT(registered, index_of(messages, s + ": 隧道就绪"));
    EXPECT_EQ(test::count_log_prefix(state, s + ": 远程端口 "), 1u);
  }

  // Exactly the agreed URL and register text went over the wire.
  const std::string query = "deviceId=192.168.1.20%3A5555&token=t%26k%3D1%20%2Fx%7E%25";
  EXPECT_EQ(relay.wait_for_count(relay_event("request", {{"target", "/?role=agent&" + query}}), 1), 1u);
  EXPECT_EQ(relay.wait_for_count(relay_event("request", {{"target", "/?role=adb-agent&" + query}}), 1), 1u);
  EXPECT_EQ(relay.wait_for_count(
                relay_event("message",
                            {{"text", R"({"deviceId":"192.168.1.20:5555","model":"Pixel \"7\"","type":"register"})"}}),
                1),
            1u);
  EXPECT_EQ(relay.wait_for_count(
                relay_event("message", {{"text", R"({"deviceId":"emulator-5554","model":"ADB Device","type":"register"})"}}),
                1),
            1u);

  // Each device's data connection is opened once and closed without a word.
  // The agent logs its tunnel as soon as the upgrade is answered, which may be
  // before the relay has written its own record of it.
  stop_and_wait(*run);
  EXPECT_EQ(relay.wait_for_count(relay_event("open", {{"role", "adb-agent"}}), 2), 2u);
  for (const json& event : relay.events()) {
    if (!relay_event("open", {{"role", "adb-agent"}})(event)) continue;
    const json id = event.at("id");
    EXPECT_TRUE(relay.wait_for_event(relay_event("closed", {{"id", id}}), PROMPTLY)) << "connection " << id;
    EXPECT_EQ(relay.count_events(relay_event("message", {{"id", id}})), 0u) << "connection " << id;
    EXPECT_EQ(relay.count_events(relay_event("control", {{"id", id}})), 0u) << "connection " << id;
  }
  // The stop closed the agents' connections too, and wrote nothing.
  EXPECT_TRUE(test::wait_until([&] { return live_agent_connections(relay).empty(); }, PROMPTLY));
  EXPECT_EQ(test::count_log_prefix(state, "192.168.1.20:5555: 连接失败"), 0u);
}

TEST_F(ServerMode, LogsRemotePortAsItsJsonTextForEveryAck) {
  struct Case {
    std::vector<std::string> relay_args;
    std::string shown;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {{"--ack-port", "31337"}, "31337", 1},
      {{"--ack-port", "\"31337\""}, "\"31337\"", 1},
      {{"--ack-port", "none"}, "null", 1},
      {{"--ack-port", "31337", "--ack-twice"}, "31337", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay_args[1] + (c.lines > 1 ? " twice" : ""));
    RelayProcess relay(test::relay_options({}, c.relay_args));
    test::SharedDevices agents;
    agents.share("dev-1", "M", "test-token", relay.base());
    const std::string line = "dev-1: 远程端口 " + c.shown;
    EXPECT_TRUE(
        test::wait_until([&] { return test::count_log_prefix(agents.state, line) >= c.lines; }, PROMPTLY));
    // Every ack the relay sent has been read once the tunnel is also done and
    // the relay has seen the agent go.
    EXPECT_TRUE(test::wait_for_log(agents.state, "dev-1: 隧道就绪", PROMPTLY));
    EXPECT_TRUE(relay.wait_for_event(relay_event("ack"), PROMPTLY));
    EXPECT_TRUE(agents.stop());
    EXPECT_EQ(relay.wait_for_count(relay_event("ack"), c.lines), c.lines);
    EXPECT_EQ(test::count_log_prefix(agents.state, "dev-1: 远程端口 "), c.lines);
    EXPECT_EQ(test::count_log_prefix(agents.state, line), c.lines);
  }
}

TEST_F(ServerMode, RegistersAgainThreeSecondsAfterTheRelayClosesTheAgent) {
  RelayProcess relay(test::relay_options({}, {"--close-agents-after-ack"}));
  test::SharedDevices agents;
  agents.share("dev-1", "M", "test-token", relay.base());

  // From the relay's close of the first agent connection to the second's opening.
  ASSERT_TRUE(test::wait_until(
      [&] { return relay.count_events(relay_event("open", {{"role", "agent"}})) >= 2; }, 20s))
      << "no second registration";
  long long closed_at = -1, reopened_at = -1;
  std::optional<long long> first_id;
  for (const json& event : relay.events()) {
    if (relay_event("open", {{"role", "agent"}})(event)) {
      if (!first_id) {
        first_id = event.at("id").get<long long>();
      } else if (reopened_at < 0) {
        reopened_at = event.at("ms").get<long long>();
      }
    }
    if (first_id && closed_at < 0 && relay_event("closed", {{"id", *first_id}})(event))
      closed_at = event.at("ms").get<long long>();
  }
  ASSERT_GE(closed_at, 0);
  const double gap = static_cast<double>(reopened_at - closed_at) / 1000.0;
  std::printf("[ measure  ] registration after the relay closed the agent: %.2f s later\n", gap);
  EXPECT_GE(gap, 3.0 - OBSERVATION_SLACK);

  EXPECT_TRUE(test::wait_until(
      [&] { return test::count_log_prefix(agents.state, "dev-1: 隧道就绪") >= 2; }, PROMPTLY));
  EXPECT_TRUE(agents.stop());
  // The loss itself leaves no line: only registrations, ports and tunnels.
  for (const std::string& m : test::log_messages(agents.state))
    EXPECT_TRUE(m == "dev-1: 已同步到云端" || m == "dev-1: 隧道就绪" || m == "dev-1: 远程端口 22000") << m;
}

TEST_F(ServerMode, FailedConnectionsAreRetriedEveryThreeSecondsUntilTheStop) {
  // A relay whose certificate we do not trust: every attempt fails at TLS,
  // and the relay records when each came.
  const RelayOptions untrusted{.cert = "untrusted"};
  RelayProcess relay(untrusted);
  test::SharedDevices agents;
  agents.share("dev-1", "M", "test-token", relay.base());
  // Nothing listens here at all.
  agents.share("dev-2", "M", "test-token", "wss://localhost:" + std::to_string(test::closed_port()));

  const std::optional<double> gap = seconds_between_first_two(relay, relay_event("tls-failed"));
  ASSERT_TRUE(gap) << "no second attempt";
  std::printf("[ measure  ] attempt after a failed one: %.2f s later\n", *gap);
  EXPECT_GE(*gap, 3.0 - OBSERVATION_SLACK);
  ASSERT_TRUE(test::wait_until(
      [&] { return test::count_log_prefix(agents.state, "dev-2: 连接失败 IO error: ") >= 2; }, 20s));

  EXPECT_TRUE(agents.stop());
  const auto at_stop = test::log_messages(agents.state);
  for (const std::string& m : at_stop)
    EXPECT_TRUE(m.starts_with("dev-1: 连接失败 TLS error: certificate verify failed") ||
                m.starts_with("dev-2: 连接失败 IO error: Connection refused"))
        << m;
  // Stopped means stopped: no attempt after it, so no line either.
  EXPECT_EQ(test::log_messages(agents.state), at_stop);
}

TEST_F(ServerMode, RefusedDataConnectionIsRetriedEveryTwoSecondsUntilTheStop) {
  RelayProcess relay(test::relay_options({}, {"--refuse-status", "403", "--refuse-role", "adb-agent"}));
  test::SharedDevices agents;
  const std::string line = "dev-1: 隧道重连 HTTP error: 403 Forbidden";
  agents.share("dev-1", "M", "test-token", relay.base());

  const std::optional<double> gap = seconds_between_first_two(relay, relay_event("refused"));
  ASSERT_TRUE(gap) << relay.stderr_text();
  std::printf("[ measure  ] data connection retry after a refusal: %.2f s later\n", *gap);
  EXPECT_GE(*gap, 2.0 - OBSERVATION_SLACK);
  ASSERT_TRUE(test::wait_until([&] { return test::count_log_prefix(agents.state, line) >= 2; }, PROMPTLY));

  EXPECT_TRUE(agents.stop());
  // One logged line per refused attempt, and none after the stop.
  const std::size_t tunnel_lines = test::count_log_prefix(agents.state, line);
  EXPECT_EQ(relay.wait_for_count(relay_event("refused"), tunnel_lines), tunnel_lines);
  EXPECT_EQ(test::count_log_prefix(agents.state, "dev-1: 隧道就绪"), 0u);
}

TEST_F(ServerMode, StopReachesAnAgentWhoseRelayStaysSilent) {
  RelayProcess relay(test::relay_options({}, {"--hold-agents"}));
  AppState state;
  const auto run = start_server_run({{"dev-1", "M"}}, "test-token", state, named_only(relay.base()));
  ASSERT_TRUE(run);
  ASSERT_TRUE(test::wait_for_log(state, "dev-1: 已同步到云端", PROMPTLY));
  ASSERT_TRUE(test::wait_for_log(state, "dev-1: 隧道就绪", PROMPTLY));
  ASSERT_TRUE(relay.wait_for_event(relay_event("message", {{"kind", "text"}}), PROMPTLY));
  ASSERT_EQ(live_agent_connections(relay).size(), 1u);
  const long long agent = live_agent_connections(relay)[0];

  const auto stop = Clock::now();
  stop_server_run(*run);
  ASSERT_TRUE(relay.wait_for_event(relay_event("closed", {{"id", agent}}), PROMPTLY));
  std::printf("[ measure  ] stop reached the agent of a silent relay in %.3f s\n",
              std::chrono::duration<double>(Clock::now() - stop).count());

  // It ends there: no pause, no new connection.
  EXPECT_TRUE(run->loop.wait_stopped(PROMPTLY)) << "the agent went on after the stop";
  EXPECT_EQ(relay.count_events(relay_event("open", {{"role", "agent"}})), 1u);
  EXPECT_EQ(test::count_log_prefix(state, "dev-1: 已同步到云端"), 1u);
}

TEST_F(ServerMode, DevicesDoNotWaitForEachOtherAndAStopEndsAStalledHandshake) {
  // A listener that never accepts: the kernel completes TCP, and the agent's
  // TLS handshake then waits for an answer that never comes.
  const test::ListeningPort stalled;
  RelayProcess relay;
  AppState state;
  const auto run = start_server_run({{"stuck", "M"}}, "test-token", state,
                                    named_only("wss://127.0.0.1:" + std::to_string(stalled.port())));
  ASSERT_TRUE(run);
  test::SharedDevices free_device;
  free_device.share("free", "M", "test-token", relay.base());
  EXPECT_TRUE(test::wait_for_log(free_device.state, "free: 远程端口 22000", PROMPTLY));
  EXPECT_TRUE(test::wait_for_log(free_device.state, "free: 隧道就绪", PROMPTLY));
  EXPECT_TRUE(test::log_messages(state).empty()) << "the stalled agent was not stalled";

  // The stop does not wait for the handshake: it closes the connection.
  stop_and_wait(*run);
  EXPECT_TRUE(test::log_messages(state).empty());
}

TEST_F(ServerMode, ARestartLeavesOneLiveAgentPerDevice) {
  const DeviceList devices = {{"dev-1", "M"}, {"dev-2", "M"}};
  RelayProcess relay;
  AppState first_state;
  auto first = start_server_run(devices, "test-token", first_state, named_only(relay.base()));
  ASSERT_TRUE(first);
  for (const Device& d : devices)
    ASSERT_TRUE(relay.wait_for_event(relay_event("ack", {{"deviceId", d.serial}}), PROMPTLY));

  // Stopped and started again at once, as a double click would.
  AppState second_state;
  stop_server_run(*first);
  auto second = start_server_run(devices, "test-token", second_state, named_only(relay.base()));
  ASSERT_TRUE(second);
  for (const Device& d : devices)
    ASSERT_TRUE(test::wait_until(
        [&] { return test::count_log_prefix(second_state, d.serial + ": 远程端口 ") == 1; }, PROMPTLY));
  EXPECT_TRUE(first->loop.wait_stopped(PROMPTLY));
  EXPECT_TRUE(test::wait_until([&] { return live_agent_connections(relay).size() == devices.size(); }, PROMPTLY))
      << live_agent_connections(relay).size() << " live agent connections for " << devices.size() << " devices";
  stop_and_wait(*second);
}

TEST_F(ServerMode, ARestartDuringTheRetryPauseLeavesOneAgentPerDevice) {
  // The relay closes every agent after its ack, so agents spend their time in
  // the 3 s pause before registering again.
  RelayProcess relay(test::relay_options({}, {"--close-agents-after-ack"}));
  AppState first_state;
  auto first = start_server_run({{"dev-1", "M"}}, "test-token", first_state, named_only(relay.base()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(test::wait_for_log(first_state, "dev-1: 远程端口 22000", PROMPTLY));
  ASSERT_TRUE(relay.wait_for_event(relay_event("closed"), PROMPTLY)) << "the relay kept the agent";

  AppState second_state;
  stop_server_run(*first);
  auto second = start_server_run({{"dev-1", "M"}}, "test-token", second_state, named_only(relay.base()));
  ASSERT_TRUE(second);
  // The new run's agent registers, loses its connection and registers again.
  ASSERT_TRUE(test::wait_until(
      [&] { return test::count_log_prefix(second_state, "dev-1: 已同步到云端") >= 2; }, 20s));
  EXPECT_TRUE(first->loop.wait_stopped(PROMPTLY));
  stop_and_wait(*second);

  // Every agent connection the relay saw was one of the two runs'
  // registrations: the first run's agent did not come back after its pause.
  EXPECT_EQ(test::count_log_prefix(first_state, "dev-1: 已同步到云端"), 1u);
  const std::size_t registrations = 1 + test::count_log_prefix(second_state, "dev-1: 已同步到云端");
  EXPECT_EQ(relay.wait_for_count(relay_event("open", {{"role", "agent"}}), registrations), registrations);
}

}  // namespace
}  // namespace zorvane
