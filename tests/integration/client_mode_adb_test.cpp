// The real ADB peer: a Debian adb server on a spare port, the relay joined to
// it, and the adb client pointed at our listener. Whatever the client prints
// through the tunnel must be what it prints against the server directly.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/child_process.hpp"
#include "client_mode_fixture.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

// An adb server of our own on a spare port, stopped by its port at the end.
struct AdbServer {
  std::string port = std::to_string(test::closed_port());
  ChildOutput started = run_program("adb", {"-P", port, "start-server"});
  ~AdbServer() { run_program("adb", {"-P", port, "kill-server"}); }
};

ChildOutput adb_at(std::uint16_t port, std::vector<std::string> command) {
  std::vector<std::string> args = {"-H", "127.0.0.1", "-P", std::to_string(port)};
  args.insert(args.end(), command.begin(), command.end());
  return run_program("adb", args);
}

double median_ms(std::uint16_t port, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    adb_at(port, {"devices"});
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

TEST(ClientModeAdb, AdbThroughTheTunnelPrintsWhatItPrintsDirectly) {
  test::StoppedRuns stopped;
  AdbServer server;
  ASSERT_TRUE(server.started.ran && server.started.exit_status == 0) << server.started.stderr_text;
  const auto server_port = static_cast<std::uint16_t>(std::stoi(server.port));
  test::RelayProcess relay(test::relay_options("127.0.0.1:" + server.port));
  test::ClientMode mode(stopped, relay.base());
  ASSERT_NE(mode.port, 0);

  const std::vector<std::vector<std::string>> commands = {{"devices", "-l"}, {"get-state"}, {"devices"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front() + (command.size() > 1 ? " " + command[1] : ""));
    const ChildOutput direct = adb_at(server_port, command);
    const ChildOutput tunnelled = adb_at(mode.port, command);
    ASSERT_TRUE(direct.ran && tunnelled.ran);
    EXPECT_EQ(tunnelled.stdout_text, direct.stdout_text);
    EXPECT_EQ(tunnelled.stderr_text, direct.stderr_text);
    EXPECT_EQ(tunnelled.exit_status, direct.exit_status);
  }
  // The tunnelled runs really went through the relay to the server.
  EXPECT_GE(relay.count_events(relay_event("joined")), commands.size());
  EXPECT_EQ(test::count_log_prefix(mode.state, "远程连接失败："), 0u);

  constexpr int runs = 20;
  const double direct_ms = median_ms(server_port, runs);
  const double tunnel_ms = median_ms(mode.port, runs);
  std::printf("[ measure  ] adb devices, median of %d: direct %.1f ms, through the tunnel %.1f ms\n", runs,
              direct_ms, tunnel_ms);
}

}  // namespace
}  // namespace zorvane
