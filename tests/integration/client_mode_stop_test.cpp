// Stopping and restarting client mode: the stop frees the local port at once,
// a restart on the same port serves again, and tunnels already carrying data
// are left alone.

#include <fcntl.h>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "app/event_log.hpp"
#include "client_mode_fixture.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

constexpr std::size_t MIB = 1024 * 1024;

bool refuses_connections(std::uint16_t port) { return !test::connect_local(port).connected(); }

std::size_t open_descriptors() { return test::count_entries("/proc/self/fd"); }

TEST(ClientModeStop, StopFreesThePortAndARestartOnItServesAgain) {
  test::EchoRig rig;
  const std::uint16_t port = rig.client.port;
  ASSERT_NE(port, 0);

  // A transfer that is under way when the stop comes.
  const test::LocalClient busy = test::connect_local(port);
  ASSERT_TRUE(busy.connected());
  test::StreamResult busy_result;
  std::thread transfer([&] { busy_result = test::stream_through(busy, 32 * MIB, 11); });
  ASSERT_TRUE(rig.relay.wait_for_event(relay_event("message", {{"kind", "binary"}}), 10s));

  rig.client.stop();
  // The stop returns once the port no longer listens: no waiting here.
  EXPECT_TRUE(refuses_connections(port)) << "127.0.0.1:" << port << " still accepts connections after the stop";

  std::string error;
  ASSERT_TRUE(rig.client.start(23456, port, error)) << error;
  EXPECT_EQ(rig.client.port, port);
  EXPECT_TRUE(rig.client.state.client_running->load());

  const test::LocalClient fresh = test::connect_local(port);
  ASSERT_TRUE(fresh.connected());
  const test::StreamResult echoed = test::stream_through(fresh, 4096, 12);
  EXPECT_EQ(echoed.received_sha, echoed.sent_sha);
  EXPECT_TRUE(rig.relay.wait_for_event(
      relay_event("open", {{"role", "adb-client"}, {"query", {{"port", "23456"}, {"role", "adb-client"},
                                                              {"token", "test-token"}}}}),
      10s));

  transfer.join();
  EXPECT_EQ(busy_result.received, 32 * MIB) << "the stop cut a tunnel that was carrying data";
  EXPECT_EQ(busy_result.received_sha, busy_result.sent_sha);

  const std::vector<std::string> messages = test::log_messages(rig.client.state);
  const std::vector<std::string> expected = {
      "客户端模式启动，远端端口 22000，本机 127.0.0.1:" + std::to_string(port), "客户端模式停止",
      "客户端模式启动，远端端口 23456，本机 127.0.0.1:" + std::to_string(port)};
  EXPECT_EQ(messages, expected);
}

TEST(ClientModeStop, EveryStoppedRunEndsAndClosesItsSocket) {
  // No relay: no connection is ever made, so each stopped run has nothing
  // left to do once its acceptor is closed.
  AppState state;
  const std::size_t descriptors_before = open_descriptors();
  std::vector<std::unique_ptr<ClientRun>> runs;

  StartClientResult first = start_client_mode(state, 1, "t", 0, {.base = "wss://127.0.0.1:9"});
  ASSERT_TRUE(first.run) << error_text(first.error);
  const std::uint16_t port = first.run->port;
  runs.push_back(std::move(first.run));
  // Stop and start again at once, as fast as a double click.
  for (int round = 0; round < 5; ++round) {
    stop_client_mode(state, runs.back().get());
    StartClientResult next = start_client_mode(state, 2, "t", port, {.base = "wss://127.0.0.1:9"});
    ASSERT_TRUE(next.run) << "round " << round << ": " << error_text(next.error);
    runs.push_back(std::move(next.run));
  }
  stop_client_mode(state, runs.back().get());

  for (const auto& run : runs) EXPECT_TRUE(run->loop.wait_stopped(10s)) << "a stopped run kept its thread";
  runs.clear();
  // The log's writer holds two pipes while it runs `date`.
  EXPECT_TRUE(wait_log_written(state));
  EXPECT_TRUE(refuses_connections(port));
  EXPECT_EQ(open_descriptors(), descriptors_before);
  EXPECT_EQ(test::count_log_prefix(state, "客户端模式停止"), 6u);
}

TEST(ClientModeStop, StartFailsWithTheBindErrorWhenThePortIsTaken) {
  const ListenSocket other = bind_client_listener("127.0.0.1", 0);
  ASSERT_GE(other.fd, 0) << error_text(other.error);

  AppState state;
  const StartClientResult result = start_client_mode(state, 22000, "t", other.port);
  EXPECT_FALSE(result.run);
  EXPECT_EQ(result.error.kind, ErrorKind::plain);
  EXPECT_EQ(error_text(result.error), "Address already in use");
  EXPECT_FALSE(state.client_running->load());
  EXPECT_TRUE(test::log_messages(state).empty());
  ::close(other.fd);
}

}  // namespace
}  // namespace zorvane
