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

  stop_client_mode(rig.client.state, rig.client.wake_fd);
  EXPECT_EQ(rig.client.wake_fd, -1);
  EXPECT_TRUE(test::wait_until([&] { return refuses_connections(port); }, 1s))
      << "127.0.0.1:" << port << " still accepts connections a second after the stop";

  const StartClientResult again =
      start_client_mode(rig.client.state, 23456, rig.client.wake_fd, port, rig.relay.base());
  ASSERT_TRUE(again.started) << again.error;
  EXPECT_EQ(again.port, port);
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

TEST(ClientModeStop, EveryStoppedListenerEndsAndClosesItsSocket) {
  // No relay: no connection is ever made, so only listeners hold the state.
  AppState state;
  int wake_fd = -1;
  const std::size_t descriptors_before = open_descriptors();

  const StartClientResult first = start_client_mode(state, 1, wake_fd, 0, "wss://127.0.0.1:9");
  ASSERT_TRUE(first.started) << first.error;
  // Stop and start again at once, as fast as a double click: the old listener
  // may wake to find the flag already set again, and must still end.
  for (int round = 0; round < 5; ++round) {
    stop_client_mode(state, wake_fd);
    const StartClientResult next = start_client_mode(state, 2, wake_fd, first.port, "wss://127.0.0.1:9");
    ASSERT_TRUE(next.started) << "round " << round << ": " << next.error;
  }
  stop_client_mode(state, wake_fd);

  // Each listener holds a copy of the state until it ends.
  EXPECT_TRUE(test::wait_until([&] { return state.logs.use_count() == 1; }, 2s))
      << state.logs.use_count() - 1 << " listener(s) still running";
  EXPECT_TRUE(refuses_connections(first.port));
  EXPECT_EQ(open_descriptors(), descriptors_before);
  EXPECT_EQ(test::count_log_prefix(state, "客户端模式停止"), 6u);
}

TEST(ClientModeStop, AListenerWhoseSocketIsShutDownEndsEvenWithTheFlagSet) {
  // What a listener sees when a new start has set the flag again before it
  // woke: its own socket dead and client_running true. Accepting again would
  // fail at once, forever.
  AppState state;
  const std::size_t descriptors_before = open_descriptors();
  const ListenSocket bound = bind_client_listener("127.0.0.1", 0);
  ASSERT_GE(bound.fd, 0) << bound.error;
  const int wake_fd = ::fcntl(bound.fd, F_DUPFD_CLOEXEC, 0);
  state.client_running->store(true);
  ASSERT_TRUE(start_client_listener(bound.fd, 22000, "t", state, "wss://127.0.0.1:9"));

  wake_client_listener(wake_fd);
  EXPECT_TRUE(test::wait_until([&] { return state.logs.use_count() == 1; }, 2s)) << "the listener did not end";
  EXPECT_TRUE(refuses_connections(bound.port));
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

TEST(ClientModeStop, StartFailsWithTheBindErrorWhenThePortIsTaken) {
  const ListenSocket other = bind_client_listener("127.0.0.1", 0);
  ASSERT_GE(other.fd, 0) << other.error;

  AppState state;
  int wake_fd = -1;
  const StartClientResult result = start_client_mode(state, 22000, wake_fd, other.port);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, "Address already in use");
  EXPECT_EQ(wake_fd, -1);
  EXPECT_FALSE(state.client_running->load());
  EXPECT_TRUE(test::log_messages(state).empty());
  ::close(other.fd);
}

}  // namespace
}  // namespace zorvane
