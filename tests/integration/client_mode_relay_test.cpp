// Client tunnels against a relay that misbehaves on purpose (scripted peers,
// text in the middle of a joined stream), a local client that half-closes, and
// a relay that cannot be reached. The relay plays its scripts from the moment
// a connection opens, so the tests of what a tunnel does with them keep no
// connection ready ahead: each tunnel's connection opens when it arrives.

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

struct ScriptCase {
  const char* what;
  const char* script;    // what the relay plays on the adb-client connection
  std::string expected;  // what the local client must read before the end
};

TEST(ClientModeRelay, ScriptedRelayMessagesReachTheLocalClient) {
  const std::vector<ScriptCase> cases = {
      {"binary messages then a close arrive in order, then the end",
       "bin:01,bin:0203,bin:040506,close", std::string("\x01\x02\x03\x04\x05\x06")},
      {"an empty binary message writes nothing and the tunnel goes on",
       "bin:,bin:4142,bin:,bin:4344,close", "ABCD"},
      {"a ping is not an end", "ping,bin:4142,ping,bin:4344,close", "ABCD"},
      {"a text message ends the tunnel; nothing after it is written",
       "bin:4142,text:stop,bin:4344,close", "AB"},
      {"a text message alone ends the tunnel without data", "text:hello", ""},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoppedRuns stopped;
    test::RelayProcess relay(test::relay_options("", {"--client-script", c.script}));
    test::ClientMode mode(stopped, relay.base(), 22000, test::NO_WARM_UP);
    ASSERT_NE(mode.port, 0);

    const test::LocalClient client = test::connect_local(mode.port);
    ASSERT_TRUE(client.connected());
    const auto got = client.read_to_end();
    EXPECT_EQ(got.data, c.expected);
    EXPECT_EQ(got.error, 0) << "the local connection did not end cleanly";

    EXPECT_TRUE(relay.wait_for_event(relay_event("closed"), 10s));
    EXPECT_EQ(relay.count_events(relay_event("message")), 0u) << "the local client sent nothing";
  }
}

TEST(ClientModeRelay, PingsAreAnsweredAndTheTunnelStaysOpen) {
  // No close at the end: the relay's own close would race with the pongs.
  test::StoppedRuns stopped;
  test::RelayProcess relay(test::relay_options("", {"--client-script", "ping,bin:4142,ping,bin:4344"}));
  test::ClientMode mode(stopped, relay.base(), 22000, test::NO_WARM_UP);
  const test::LocalClient client = test::connect_local(mode.port);
  ASSERT_TRUE(client.connected());

  std::string got(4, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = client.read_some(got.data() + have, got.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got.substr(0, have), "ABCD");
  EXPECT_TRUE(test::wait_until(
      [&] { return relay.count_events(relay_event("control", {{"kind", "pong"}})) == 2; }, 10s));
  ASSERT_TRUE(relay.wait_for_event(relay_event("script-done"), 10s));
  EXPECT_EQ(relay.count_events(relay_event("closed")), 0u) << "a ping ended the tunnel";
}

TEST(ClientModeRelay, TextInTheMiddleOfAJoinedStreamEndsTheTunnel) {
  test::EchoRig rig({"--client-text-after-ms", "100"}, test::NO_WARM_UP);
  ASSERT_NE(rig.client.port, 0);
  const test::LocalClient client = test::connect_local(rig.client.port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(rig.relay.wait_for_event(relay_event("joined"), 10s));

  const auto got = client.read_to_end();
  EXPECT_EQ(got.data, "");
  EXPECT_EQ(got.error, 0);
  ASSERT_TRUE(rig.relay.wait_for_event(relay_event("closed"), 10s));
  EXPECT_EQ(rig.relay.count_events(relay_event("closed", {{"how", "close-frame"}})), 0u)
      << "the tunnel must drop the connection, not close it with a handshake";
}

TEST(ClientModeRelay, LocalHalfCloseStillGetsTheWholeReply) {
  {
    SCOPED_TRACE("a reply that starts only after the request's end");
    test::StoppedRuns stopped;
    // "reply-1", "reply-2", sent after the tunnel has long seen the local end.
    test::RelayProcess relay(test::relay_options(
        "", {"--client-script", "pause:300,bin:7265706c792d31,bin:7265706c792d32,close"}));
    test::ClientMode mode(stopped, relay.base(), 22000, test::NO_WARM_UP);
    const test::LocalClient client = test::connect_local(mode.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all("request"));
    client.shutdown_sending();

    const auto got = client.read_to_end();
    EXPECT_EQ(got.data, "reply-1reply-2");
    EXPECT_EQ(got.error, 0);
    EXPECT_TRUE(relay.wait_for_event(relay_event("message", {{"kind", "binary"}, {"size", 7}}), 10s));
  }
  {
    SCOPED_TRACE("a long echo still under way when the client stops sending");
    test::EchoRig rig;
    const test::LocalClient client = test::connect_local(rig.client.port);
    ASSERT_TRUE(client.connected());
    const test::StreamResult result = test::stream_through(client, 8 * 1024 * 1024, 3, true);
    EXPECT_EQ(result.received, 8u * 1024 * 1024);
    EXPECT_EQ(result.received_sha, result.sent_sha);
  }
}

TEST(ClientModeRelay, UnreachableRelayLogsOnceAndClosesEachLocalConnection) {
  test::StoppedRuns stopped;
  const std::uint16_t nobody = test::closed_port();
  test::ClientMode mode(stopped, "wss://127.0.0.1:" + std::to_string(nobody));
  ASSERT_NE(mode.port, 0);

  constexpr int attempts = 3;
  std::vector<test::LocalClient::ReadAll> seen(attempts);
  std::vector<std::thread> clients;
  for (int i = 0; i < attempts; ++i) {
    clients.emplace_back([&, i] {
      const test::LocalClient client = test::connect_local(mode.port);
      if (!client.connected()) return;
      client.send_all("000chost:version");  // what an adb client sends first
      seen[i] = client.read_to_end();
    });
  }
  for (std::thread& t : clients) t.join();

  for (const auto& got : seen) {
    EXPECT_EQ(got.data, "");
    // Closed with the request unread, the connection may end in a reset; a
    // time-out would mean it was left open.
    EXPECT_NE(got.error, EAGAIN);
  }
  // Each line is written before its local connection is closed.
  const std::string line = "远程连接失败：IO error: Connection refused";
  EXPECT_EQ(test::count_log_prefix(mode.state, "远程连接失败："), static_cast<std::size_t>(attempts));
  // The warm-up fails too, however often it tries: one line for the outage.
  EXPECT_TRUE(test::wait_for_log(mode.state, "预连接失败：IO error: Connection refused", 10s));
  EXPECT_EQ(test::count_log_prefix(mode.state, "预连接"), 1u);
  for (const std::string& message : test::log_messages(mode.state)) {
    if (message.starts_with("远程连接失败：")) {
      EXPECT_EQ(message, line);
    }
  }
}

}  // namespace
}  // namespace zorvane
