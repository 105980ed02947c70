// Server mode against the development relay, run as a separate process. Each
// case drives share_device (or agent_tunnel) directly with a state of its own
// whose server_running is set, and watches the event log and the relay's record.

#include <gtest/gtest.h>

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "sharing/agent_tunnel.hpp"
#include "sharing/device_agent.hpp"
#include "support/relay_process.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::relay_event;
using test::RelayOptions;
using test::RelayProcess;
using Clock = std::chrono::steady_clock;

// Deadline for things that should come at once; generous for a loaded machine.
constexpr auto PROMPTLY = 10s;

AppState running_state() {
  AppState state;
  state.server_running->store(true);
  return state;
}

// Every agent and agent tunnel thread holds a copy of the state; once only the
// test's own is left, all of them have ended.
bool threads_ended(const AppState& state, std::chrono::milliseconds timeout) {
  return test::wait_until([&] { return state.logs.use_count() == 1; }, timeout);
}

void stop_and_wait(const AppState& state) {
  state.server_running->store(false);
  // An agent in its pause needs up to 3 s to see the stop.
  EXPECT_TRUE(threads_ended(state, 10s)) << "server mode threads still running after the stop";
}

std::ptrdiff_t index_of(const std::vector<std::string>& messages, const std::string& message) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i] == message) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// The moments at which log lines starting with `prefix` were first seen, until
// `count` of them have come or the deadline passes. Log times only have whole
// seconds, so the spacing of retries is measured here.
std::vector<Clock::time_point> arrivals(const AppState& state, const std::string& prefix, std::size_t count,
                                        std::chrono::milliseconds timeout) {
  std::vector<Clock::time_point> times;
  test::wait_until(
      [&] {
        const std::size_t seen = test::count_log_prefix(state, prefix);
        while (times.size() < seen) times.push_back(Clock::now());
        return times.size() >= count;
      },
      timeout);
  return times;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The connection id of the first connection the relay opened in `role`.
std::optional<long long> opened_id(const RelayProcess& relay, const std::string& role) {
  for (const json& event : relay.events())
    if (relay_event("open", {{"role", role}})(event)) return event.at("id").get<long long>();
  return std::nullopt;
}

// A local port that refuses connections: bound, then let go.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

RelayOptions relay_options(std::vector<std::string> extra_args, std::string token = "test-token") {
  RelayOptions options;
  options.token = std::move(token);
  options.extra_args = std::move(extra_args);
  return options;
}

class ServerMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }
};

TEST_F(ServerMode, RegistersLogsPortAndOpensTheDataConnectionOnce) {
  const std::string token = "t&k=1 /x~%";
  RelayProcess relay(relay_options({}, token));
  AppState state = running_state();
  const std::string serial = "192.168.1.20:5555";
  share_device(serial, "Pixel \"7\"", token, state, relay.base());
  // The control server passes this model for a device listed without one.
  share_device("emulator-5554", "ADB Device", token, state, relay.base());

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
  EXPECT_EQ(relay.count_events(relay_event("request", {{"target", "/?role=agent&" + query}})), 1u);
  EXPECT_EQ(relay.count_events(relay_event("request", {{"target", "/?role=adb-agent&" + query}})), 1u);
  EXPECT_EQ(relay.count_events(relay_event(
                "message", {{"text", R"({"deviceId":"192.168.1.20:5555","model":"Pixel \"7\"","type":"register"})"}})),
            1u);
  EXPECT_EQ(relay.count_events(relay_event(
                "message", {{"text", R"({"deviceId":"emulator-5554","model":"ADB Device","type":"register"})"}})),
            1u);

  // Each device's data connection is opened once and closed without a word.
  stop_and_wait(state);
  EXPECT_EQ(relay.count_events(relay_event("open", {{"role", "adb-agent"}})), 2u);
  for (const json& event : relay.events()) {
    if (!relay_event("open", {{"role", "adb-agent"}})(event)) continue;
    const json id = event.at("id");
    EXPECT_TRUE(relay.wait_for_event(relay_event("closed", {{"id", id}}), PROMPTLY)) << "connection " << id;
    EXPECT_EQ(relay.count_events(relay_event("message", {{"id", id}})), 0u) << "connection " << id;
    EXPECT_EQ(relay.count_events(relay_event("control", {{"id", id}})), 0u) << "connection " << id;
  }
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
    RelayProcess relay(relay_options(c.relay_args));
    AppState state = running_state();
    share_device("dev-1", "M", "test-token", state, relay.base());
    const std::string line = "dev-1: 远程端口 " + c.shown;
    EXPECT_TRUE(test::wait_until([&] { return test::count_log_prefix(state, line) >= c.lines; }, PROMPTLY));
    // Every ack the relay sent has been read once the tunnel is also done and
    // the relay has seen the agent go.
    EXPECT_TRUE(test::wait_for_log(state, "dev-1: 隧道就绪", PROMPTLY));
    stop_and_wait(state);
    EXPECT_EQ(relay.count_events(relay_event("ack")), c.lines);
    EXPECT_EQ(test::count_log_prefix(state, "dev-1: 远程端口 "), c.lines);
    EXPECT_EQ(test::count_log_prefix(state, line), c.lines);
  }
}

TEST_F(ServerMode, RegistersAgainThreeSecondsAfterTheRelayClosesTheAgent) {
  RelayProcess relay(relay_options({"--close-agents-after-ack"}));
  AppState state = running_state();
  share_device("dev-1", "M", "test-token", state, relay.base());

  const auto registrations = arrivals(state, "dev-1: 已同步到云端", 2, 15s);
  ASSERT_EQ(registrations.size(), 2u) << "no second registration";
  EXPECT_TRUE(test::wait_until([&] { return test::count_log_prefix(state, "dev-1: 隧道就绪") == 2; }, PROMPTLY));
  const double gap = seconds_between(registrations[0], registrations[1]);
  std::printf("registration after the relay closed the agent: %.2f s later\n", gap);
  EXPECT_GE(gap, 2.9);
  stop_and_wait(state);

  // The loss itself leaves no line: only registrations, ports and tunnels.
  for (const std::string& m : test::log_messages(state))
    EXPECT_TRUE(m == "dev-1: 已同步到云端" || m == "dev-1: 隧道就绪" || m == "dev-1: 远程端口 22000") << m;
  EXPECT_EQ(relay.count_events(relay_event("open", {{"role", "adb-agent"}})), 2u);
}

TEST_F(ServerMode, UnreachableRelayIsRetriedEveryThreeSecondsUntilTheStop) {
  AppState state = running_state();
  const std::string prefix = "dev-1: 连接失败 IO error: ";
  share_device("dev-1", "M", "test-token", state, "wss://localhost:" + std::to_string(closed_port()));

  const auto failures = arrivals(state, prefix, 2, 15s);
  ASSERT_EQ(failures.size(), 2u) << (test::log_messages(state).empty() ? "" : test::log_messages(state)[0]);
  const double gap = seconds_between(failures[0], failures[1]);
  std::printf("retry after a refused connection: %.2f s later\n", gap);
  EXPECT_GE(gap, 2.9);

  const std::size_t at_stop = test::log_messages(state).size();
  stop_and_wait(state);
  const auto messages = test::log_messages(state);
  EXPECT_LE(messages.size(), at_stop + 1);
  for (const std::string& m : messages) EXPECT_TRUE(m.starts_with(prefix)) << m;
}

TEST_F(ServerMode, RefusedDataConnectionIsRetriedEveryTwoSecondsUntilTheStop) {
  RelayProcess relay(relay_options({"--refuse-status", "403", "--refuse-role", "adb-agent"}));
  const std::string url_of_tunnel = relay.base() + "/?role=adb-agent&deviceId=dev-1&token=test-token";

  // Server mode already stopped when the tunnel first looks: no attempt at all.
  {
    AppState stopped;
    asio::io_context io(1);
    asio::co_spawn(io, agent_tunnel(url_of_tunnel, "dev-1", stopped), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    io.run();
    EXPECT_TRUE(test::log_messages(stopped).empty());
  }

  AppState state = running_state();
  const std::string line = "dev-1: 隧道重连 HTTP error: 403 Forbidden";
  share_device("dev-1", "M", "test-token", state, relay.base());
  const auto failures = arrivals(state, line, 2, 15s);
  ASSERT_EQ(failures.size(), 2u) << relay.stderr_text();
  const double gap = seconds_between(failures[0], failures[1]);
  std::printf("data connection retry after a refusal: %.2f s later\n", gap);
  EXPECT_GE(gap, 1.9);

  const std::size_t at_stop = test::count_log_prefix(state, line);
  stop_and_wait(state);
  const std::size_t tunnel_lines = test::count_log_prefix(state, line);
  EXPECT_LE(tunnel_lines, at_stop + 1);
  EXPECT_EQ(test::count_log_prefix(state, "dev-1: 隧道就绪"), 0u);
  // One refused request per logged attempt: the stopped tunnel above made none.
  EXPECT_TRUE(test::wait_until(
      [&] { return relay.count_events(relay_event("refused")) >= tunnel_lines; }, PROMPTLY));
  EXPECT_EQ(relay.count_events(relay_event("refused")), tunnel_lines);
}

TEST_F(ServerMode, StopReachesAnAgentWhoseRelayStaysSilent) {
  RelayProcess relay(relay_options({"--hold-agents"}));
  AppState state = running_state();
  share_device("dev-1", "M", "test-token", state, relay.base());
  ASSERT_TRUE(test::wait_for_log(state, "dev-1: 已同步到云端", PROMPTLY));
  ASSERT_TRUE(test::wait_for_log(state, "dev-1: 隧道就绪", PROMPTLY));
  ASSERT_TRUE(relay.wait_for_event(relay_event("message", {{"kind", "text"}}), PROMPTLY));
  const auto agent = opened_id(relay, "agent");
  ASSERT_TRUE(agent);

  const auto stop = Clock::now();
  state.server_running->store(false);
  ASSERT_TRUE(relay.wait_for_event(relay_event("closed", {{"id", *agent}}), 5s));
  const double took = seconds_between(stop, Clock::now());
  std::printf("stop reached the agent of a silent relay in %.3f s\n", took);
  EXPECT_LE(took, 1.5);

  // It ends there: no pause, no new connection.
  EXPECT_TRUE(threads_ended(state, 2500ms)) << "the agent went on after the stop";
  EXPECT_EQ(relay.count_events(relay_event("open", {{"role", "agent"}})), 1u);
  EXPECT_EQ(test::count_log_prefix(state, "dev-1: 已同步到云端"), 1u);
}

TEST_F(ServerMode, DevicesDoNotWaitForEachOther) {
  // A listener that never accepts: the kernel completes TCP, and the agent's
  // TLS handshake then waits for an answer that never comes.
  asio::io_context io;
  asio::ip::tcp::acceptor stalled(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string stalled_base = "wss://127.0.0.1:" + std::to_string(stalled.local_endpoint().port());
  RelayProcess relay;
  AppState state = running_state();

  share_device("stuck", "M", "test-token", state, stalled_base);
  share_device("free", "M", "test-token", state, relay.base());
  EXPECT_TRUE(test::wait_for_log(state, "free: 远程端口 22000", PROMPTLY));
  EXPECT_TRUE(test::wait_for_log(state, "free: 隧道就绪", PROMPTLY));
  EXPECT_EQ(test::count_log_prefix(state, "stuck: "), 0u) << "the stalled agent was not stalled";

  state.server_running->store(false);
  // Dropping the listener resets the waiting handshake; the stuck agent then
  // logs its one failure and ends after its pause.
  stalled.close();
  EXPECT_TRUE(threads_ended(state, 10s));
  EXPECT_LE(test::count_log_prefix(state, "stuck: 连接失败 "), 1u);
  EXPECT_EQ(test::count_log_prefix(state, "free: 已同步到云端"), 1u);
}

}  // namespace
}  // namespace zorvane
