// The relay connections client mode keeps ready while it is on: when they
// open and close, what a local connection gets when it takes one, and how
// the warm-up behaves when the relay misbehaves, goes away or refuses.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "client_mode_fixture.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

constexpr std::size_t MIB = 1024 * 1024;

bool contains(const std::vector<long long>& ids, long long id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(ClientModeWarm, ReadyConnectionsOpenWithClientModeAndCloseWithIt) {
  test::StoppedRuns stopped;
  test::TcpEcho echo;
  test::RelayProcess relay(test::relay_options("127.0.0.1:" + std::to_string(echo.port())));
  test::ClientMode mode(stopped, relay.base());
  ASSERT_NE(mode.port, 0);
  // A local connection at once, before any is ready: it opens one of its
  // own as well, and whichever of the two is not used stays ready.
  test::LocalClient early = test::connect_local(mode.port);
  ASSERT_TRUE(early.connected());
  EXPECT_EQ(test::stream_through(early, 16, 70).received, 16u);

  ASSERT_TRUE(test::wait_ready_at_relay(relay));
  for (const nlohmann::json& event : relay.events()) {
    if (relay_event("open", {{"role", "adb-client"}})(event)) {
      EXPECT_EQ(event["query"], nlohmann::json({{"port", "22000"}, {"role", "adb-client"}, {"token", "test-token"}}));
    }
  }
  const std::vector<long long> first_run = test::relay_side(relay).opened;

  // The stop closes every idle one at once, without a close frame; the
  // tunnel carrying data goes on.
  mode.stop();
  EXPECT_TRUE(test::wait_until([&] { return test::relay_side(relay).open.size() == 1; }, 30s))
      << test::idle_at_relay(relay) << " ready connections outlived the stop";
  for (const long long id : first_run) {
    EXPECT_EQ(relay.count_events(relay_event("closed", {{"id", id}, {"how", "close-frame"}})), 0u)
        << "closed with a handshake instead of at once";
  }
  const test::StreamResult after = test::stream_through(early, 4096, 71);
  EXPECT_EQ(after.received_sha, after.sent_sha) << "the stop cut a tunnel";
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(early.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  early = test::LocalClient();
  // The stopped run has nothing left to do, so nothing can open any more.
  ASSERT_TRUE(stopped.runs.back()->loop.wait_stopped(10s)) << "the stopped run kept working";

  // The next start opens its own, for its own remote port, and only then.
  EXPECT_EQ(test::relay_side(relay).opened.size(), first_run.size());
  std::string error;
  ASSERT_TRUE(mode.start(23456, 0, error)) << error;
  ASSERT_TRUE(test::wait_ready_at_relay(relay));
  EXPECT_EQ(test::relay_side(relay).opened.size(), first_run.size() + 3);
  for (const nlohmann::json& event : relay.events()) {
    if (relay_event("open", {{"role", "adb-client"}})(event) && !contains(first_run, event["id"].get<long long>())) {
      EXPECT_EQ(event["query"]["port"], "23456");
    }
  }
  EXPECT_EQ(test::count_log_prefix(mode.state, "预连接"), 0u);
}

TEST(ClientModeWarm, AReadyConnectionCarries64MiBEachWayIntact) {
  test::EchoRig rig;
  ASSERT_TRUE(test::wait_ready_at_relay(rig.relay));
  const std::vector<long long> ready = test::relay_side(rig.relay).opened;

  const test::LocalClient client = test::connect_local(rig.client.port);
  ASSERT_TRUE(client.connected());
  const test::StreamResult result = test::stream_through(client, 64 * MIB, 77);
  EXPECT_EQ(result.sent, 64 * MIB);
  EXPECT_EQ(result.received, 64 * MIB);
  EXPECT_EQ(result.received_sha, result.sent_sha);

  const std::set<long long> carrying = test::wait_carrying(rig.relay);
  ASSERT_EQ(carrying.size(), 1u);
  EXPECT_TRUE(contains(ready, *carrying.begin())) << "the local connection did not get a ready one";
  // The one taken is replaced, and the next local connection gets another.
  EXPECT_TRUE(test::wait_ready_at_relay(rig.relay));
  const test::LocalClient second = test::connect_local(rig.client.port);
  ASSERT_TRUE(second.connected());
  const test::StreamResult echoed = test::stream_through(second, 4096, 78);
  EXPECT_EQ(echoed.received_sha, echoed.sent_sha);
  EXPECT_TRUE(test::wait_until([&] { return test::relay_side(rig.relay).carrying.size() >= 2; }, 30s));
  EXPECT_EQ(test::relay_side(rig.relay).carrying.size(), 2u);
}

TEST(ClientModeWarm, DataSentToAReadyConnectionReachesItsLocalClientFirst) {
  // "early" while the connection waits, then "late" once a local client
  // (most likely) has it. The ping after "early" is there to be answered:
  // its pong shows that the waiting connection has read "early".
  test::StoppedRuns stopped;
  test::RelayProcess relay(
      test::relay_options("", {"--client-script", "bin:6561726c79,ping,pause:3000,bin:6c617465,close"}));
  test::ClientMode mode(stopped, relay.base());
  ASSERT_TRUE(test::wait_until(
      [&] { return relay.count_events(relay_event("control", {{"kind", "pong"}})) >= 3; }, 30s));

  const test::LocalClient client = test::connect_local(mode.port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_all("x"));
  const auto got = client.read_to_end();
  EXPECT_EQ(got.data, "earlylate");
  EXPECT_EQ(got.error, 0);
  EXPECT_TRUE(relay.wait_for_event(relay_event("message", {{"kind", "binary"}, {"size", 1}}), 30s))
      << "the local client's byte did not go up";
}

TEST(ClientModeWarm, TextToAReadyConnectionReplacesItWithoutALoop) {
  // Every adb-client connection gets a text message 100 ms after it opens.
  test::EchoRig rig({"--client-text-after-ms", "100"});
  const auto opened = [&] { return test::relay_side(rig.relay).opened.size(); };
  ASSERT_TRUE(test::wait_until([&] { return opened() >= 10; }, 60s)) << opened() << " opened";

  // Replaced each time, after pauses of 0.5, 1 and 2 s at least, in rounds
  // of three: the tenth connection cannot open sooner than 3.5 s after the
  // first, where a loop would have opened it within a moment.
  std::vector<long long> stamps;
  for (const nlohmann::json& event : rig.relay.events())
    if (relay_event("open", {{"role", "adb-client"}})(event)) stamps.push_back(event["ms"].get<long long>());
  EXPECT_GE(stamps[9] - stamps[0], 3500) << "connections were replaced without a growing pause";
  EXPECT_EQ(test::count_log_prefix(rig.client.state, "预连接失败："), 1u);
  EXPECT_EQ(test::count_log_prefix(rig.client.state, "预连接失败：Unexpected text message"), 1u);
  EXPECT_EQ(test::count_log_prefix(rig.client.state, "远程连接失败"), 0u);
}

TEST(ClientModeWarm, ARefusingRelayGetsOneLinePerOutage) {
  test::StoppedRuns stopped;
  test::TcpEcho echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  const test::RelayOptions refusing =
      test::relay_options(target, {"--refuse-status", "401", "--refuse-role", "adb-client"});
  test::RelayProcess relay(refusing);
  test::ClientMode mode(stopped, relay.base());
  const std::string refused = "预连接失败：HTTP error: 401 Unauthorized";

  // Two rounds of refusals, one line.
  ASSERT_TRUE(test::wait_until([&] { return relay.count_events(relay_event("refused")) >= 6; }, 30s));
  EXPECT_EQ(test::log_messages(mode.state).back(), refused);
  EXPECT_EQ(test::count_log_prefix(mode.state, "预连接"), 1u);

  // Accepted again: one line once a connection has lasted.
  relay.restart_with(test::relay_options(target));
  ASSERT_TRUE(test::wait_for_log(mode.state, "预连接已恢复", 60s));
  EXPECT_TRUE(test::wait_ready_at_relay(relay));

  // A second outage (which may begin while the relay restarts, refused by
  // the system rather than by the relay), a second line.
  relay.restart_with(refusing);
  ASSERT_TRUE(test::wait_until([&] { return relay.count_events(relay_event("refused")) >= 6; }, 60s));
  std::vector<std::string> warm_up;
  for (const std::string& m : test::log_messages(mode.state))
    if (m.starts_with("预连接")) warm_up.push_back(m);
  ASSERT_EQ(warm_up.size(), 3u);
  EXPECT_EQ(warm_up[0], refused);
  EXPECT_EQ(warm_up[1], "预连接已恢复");
  EXPECT_TRUE(warm_up[2].starts_with("预连接失败：")) << warm_up[2];
  EXPECT_EQ(test::count_log_prefix(mode.state, "远程连接失败"), 0u);
}

TEST(ClientModeWarm, AfterTheRelayRestartsTheNextConnectionWorksFirstTime) {
  test::EchoRig rig;
  ASSERT_TRUE(test::wait_ready_at_relay(rig.relay));
  // The ready connections die with the relay; their replacements, made once
  // it is back, are the ones the next local connection gets.
  rig.relay.restart_with(test::relay_options("127.0.0.1:" + std::to_string(rig.echo.port())));
  ASSERT_TRUE(test::wait_ready_at_relay(rig.relay, 3, 60s));
  const std::vector<long long> ready = test::relay_side(rig.relay).opened;

  const test::LocalClient client = test::connect_local(rig.client.port);
  ASSERT_TRUE(client.connected());
  const test::StreamResult echoed = test::stream_through(client, MIB, 79);
  EXPECT_EQ(echoed.received, MIB);
  EXPECT_EQ(echoed.received_sha, echoed.sent_sha);
  const std::set<long long> carrying = test::wait_carrying(rig.relay);
  ASSERT_EQ(carrying.size(), 1u);
  EXPECT_TRUE(contains(ready, *carrying.begin()));
  EXPECT_EQ(test::count_log_prefix(rig.client.state, "远程连接失败"), 0u);
}

TEST(ClientModeWarm, ALocalConnectionThatGetsThroughEndsTheWarmUpPause) {
  // A pause far longer than the test may take: only the local connection's
  // success can end it.
  test::EchoRig rig({}, {.settings = {.first_pause = std::chrono::minutes(10)}});
  ASSERT_TRUE(test::wait_ready_at_relay(rig.relay));
  rig.relay.kill();
  ASSERT_TRUE(test::wait_until([&] { return test::count_log_prefix(rig.client.state, "预连接失败：") == 1; }, 30s));
  rig.relay.restart_with(test::relay_options("127.0.0.1:" + std::to_string(rig.echo.port())));

  const test::LocalClient client = test::connect_local(rig.client.port);
  ASSERT_TRUE(client.connected());
  const test::StreamResult echoed = test::stream_through(client, 1024, 85);
  EXPECT_EQ(echoed.received_sha, echoed.sent_sha);
  // Ready ones again, for the commands that follow, long before the pause
  // would have ended; the local connection's own is the one it carried.
  EXPECT_TRUE(test::wait_ready_at_relay(rig.relay))
      << test::idle_at_relay(rig.relay) << " ready";
  EXPECT_EQ(test::relay_side(rig.relay).opened.size(), 4u);
  EXPECT_EQ(test::count_log_prefix(rig.client.state, "远程连接失败"), 0u);
}

TEST(ClientModeWarm, ABurstOfLocalConnectionsKeepsMoreReady) {
  test::EchoRig rig;
  ASSERT_TRUE(test::wait_ready_at_relay(rig.relay));
  constexpr std::size_t burst = 6;
  std::vector<test::LocalClient> clients;
  for (std::size_t i = 0; i < burst; ++i) clients.push_back(test::connect_local(rig.client.port));
  for (std::size_t i = 0; i < burst; ++i) {
    const test::StreamResult echoed = test::stream_through(clients[i], 1024, 80 + i);
    EXPECT_EQ(echoed.received_sha, echoed.sent_sha) << i;
  }
  // Six local connections within moments: six are kept ready from now on
  // (until client mode has been quiet for a while), each still carrying
  // nothing; the busy ones carry one local connection each.
  EXPECT_TRUE(test::wait_until([&] { return test::relay_side(rig.relay).carrying.size() >= burst; }, 30s));
  EXPECT_TRUE(test::wait_ready_at_relay(rig.relay, burst))
      << test::idle_at_relay(rig.relay) << " ready";
  EXPECT_EQ(test::relay_side(rig.relay).carrying.size(), burst);
  EXPECT_EQ(test::count_log_prefix(rig.client.state, "远程连接失败"), 0u);
}

TEST(ClientModeWarm, ConnectionsAfterTheFirstResumeTheirTlsSession) {
  test::EchoRig rig;
  ASSERT_TRUE(test::wait_ready_at_relay(rig.relay));
  const test::LocalClient client = test::connect_local(rig.client.port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(test::stream_through(client, 1024, 90).received, 1024u);
  // The replacement for the one taken resumes a session from a ticket the
  // relay gave one of the first three.
  EXPECT_TRUE(rig.relay.wait_for_event(relay_event("request", {{"resumed", true}}), 30s));
}

}  // namespace
}  // namespace zorvane
