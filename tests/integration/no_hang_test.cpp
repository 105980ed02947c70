// Nothing waits for ever on a relay that says nothing: every opening of a
// relay connection has a deadline, a registration notices a relay that
// stopped answering, and a client stop ends every tunnel still waiting for
// the relay. The deadlines here are set short through the runs' options;
// the waits for what follows are generous, since the machine may be busy.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_mode_fixture.hpp"
#include "hostile_peer.hpp"
#include "link/relay_connection.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

constexpr auto SHORT_DEADLINE = 500ms;
constexpr auto PATIENCE = 60s;

std::string deadline_text() { return connect_deadline_text(SHORT_DEADLINE); }

// A text frame from the server, unmasked, payload under 126 bytes, as hex.
std::string text_frame_hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string bytes{static_cast<char>(0x81), static_cast<char>(text.size())};
  bytes += text;
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

// Where a silent relay sits: a port that completes TCP and never says a word,
// or a relay that completes TLS, reads the opening request of one role and
// never answers it (and acknowledges registrations, for the agent tunnel's
// case).
struct SilentRelay {
  std::unique_ptr<test::ListeningPort> tcp_only;
  std::unique_ptr<test::HostilePeer> no_upgrade;
  std::string base() const {
    return tcp_only ? "wss://127.0.0.1:" + std::to_string(tcp_only->port()) : no_upgrade->base();
  }
};

SilentRelay silent_tcp() { return {std::make_unique<test::ListeningPort>(), nullptr}; }

SilentRelay silent_upgrade(const std::string& role, const std::string& serial = "") {
  std::vector<std::pair<std::string, std::string>> cases;
  if (!serial.empty())
    cases.emplace_back(serial, "wait," + text_frame_hex(R"({"type":"register-ack","remotePort":22001})"));
  return {nullptr, std::make_unique<test::HostilePeer>(cases, std::vector<std::string>{"--stall-upgrade", role})};
}

struct DeadlineCase {
  const char* name;
  std::function<SilentRelay(const std::string& role)> relay;
};

class ConnectDeadline : public testing::TestWithParam<DeadlineCase> {};

// The agent logs its failure with the deadline's text and tries again after
// its 3 s pause: a second line.
TEST_P(ConnectDeadline, TheAgentLogsTheDeadlineAndTriesAgain) {
  const SilentRelay relay = GetParam().relay("agent");
  test::SharedDevices shared;
  shared.share("emu-1", "Pixel", "test-token", relay.base(), {.connect_deadline = SHORT_DEADLINE});
  const std::string line = "emu-1: 连接失败 " + deadline_text();
  EXPECT_TRUE(test::wait_until([&] { return test::count_log_prefix(shared.state, line) >= 2; }, PATIENCE))
      << testing::PrintToString(test::log_messages(shared.state));
}

// The warm-up counts a deadline as a failed attempt: one line, then attempts
// again after its pause.
TEST_P(ConnectDeadline, TheWarmUpLogsTheDeadlineOnce) {
  const SilentRelay relay = GetParam().relay("adb-client");
  test::StoppedRuns stopped;
  test::ClientMode client(stopped, relay.base(), 22000,
                          {.settings = {.first_pause = 200ms, .connect_deadline = SHORT_DEADLINE}});
  EXPECT_TRUE(test::wait_for_log(client.state, "预连接失败：" + deadline_text(), PATIENCE))
      << testing::PrintToString(test::log_messages(client.state));
  if (relay.no_upgrade) {
    // Three at first, then more after the pause.
    EXPECT_TRUE(test::wait_until(
        [&] { return relay.no_upgrade->count_events(test::relay_event("stalled")) >= 4; }, PATIENCE));
  }
  EXPECT_EQ(test::count_log_prefix(client.state, "预连接失败："), 1u);
}

// A local connection's own connect fails with one line, and its local
// client sees its connection closed without a byte.
TEST_P(ConnectDeadline, AFreshConnectEndsTheLocalConnectionWithOneLine) {
  const SilentRelay relay = GetParam().relay("adb-client");
  test::StoppedRuns stopped;
  test::ClientMode client(stopped, relay.base(), 22000,
                          {.on = false, .settings = {.connect_deadline = SHORT_DEADLINE}});
  ASSERT_NE(client.port, 0);
  const test::LocalClient local = test::connect_local(client.port);
  ASSERT_TRUE(local.connected());
  ASSERT_TRUE(local.send_all(std::string("000chost:version")));
  const test::LocalClient::ReadAll answer = local.read_to_end();
  EXPECT_EQ(answer.data, "");
  EXPECT_NE(answer.error, EAGAIN) << "the local connection was left open";
  EXPECT_TRUE(test::wait_for_log(client.state, "远程连接失败：" + deadline_text(), PATIENCE))
      << testing::PrintToString(test::log_messages(client.state));
}

INSTANTIATE_TEST_SUITE_P(SilentRelays, ConnectDeadline,
                         testing::Values(DeadlineCase{"SilentAfterTcp", [](const std::string&) { return silent_tcp(); }},
                                         DeadlineCase{"NoUpgradeAnswer",
                                                      [](const std::string& role) { return silent_upgrade(role); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent tunnel's relay acknowledges the registration but never answers
// the data connection's upgrade: the tunnel logs the deadline and retries
// after its 2 s pause.
TEST(ConnectDeadlineOfTheAgentTunnel, LogsTheDeadlineAndTriesAgain) {
  const SilentRelay relay = silent_upgrade("adb-agent", "emu-1");
  test::SharedDevices shared;
  shared.share("emu-1", "Pixel", "test-token", relay.base(), {.connect_deadline = SHORT_DEADLINE});
  ASSERT_TRUE(test::wait_for_log(shared.state, "emu-1: 远程端口 22001", PATIENCE));
  const std::string line = "emu-1: 隧道重连 " + deadline_text();
  EXPECT_TRUE(test::wait_until([&] { return test::count_log_prefix(shared.state, line) >= 2; }, PATIENCE))
      << testing::PrintToString(test::log_messages(shared.state));
}

// A registered agent whose relay stops reading (so its pings go unanswered)
// finds out, says so, and registers again once a relay answers.
TEST(KeepAlive, ARegistrationWhoseRelayFallsSilentIsLostAndRenewed) {
  auto silent = std::make_unique<test::HostilePeer>(std::vector<std::pair<std::string, std::string>>{
      {"emu-1", "wait," + text_frame_hex(R"({"type":"register-ack","remotePort":22001})") + ",mute"}});
  const std::uint16_t port = silent->port();
  test::SharedDevices shared;
  shared.share("emu-1", "Pixel", "test-token", silent->base(), {.keep_alive = 300ms});
  ASSERT_TRUE(test::wait_for_log(shared.state, "emu-1: 远程端口 22001", PATIENCE));
  EXPECT_TRUE(test::wait_until(
      [&] { return test::count_log_prefix(shared.state, "emu-1: 连接失败 IO error: the relay stopped answering") >= 1; },
      PATIENCE))
      << testing::PrintToString(test::log_messages(shared.state));

  silent.reset();
  test::RelayOptions options = test::relay_options();
  options.port = port;
  test::RelayProcess relay(options);
  EXPECT_TRUE(relay.wait_for_event(test::relay_event("ack", {{"deviceId", "emu-1"}}), PATIENCE));
  EXPECT_TRUE(test::wait_until([&] { return test::count_log_prefix(shared.state, "emu-1: 远程端口 ") >= 2; }, PATIENCE));
  EXPECT_TRUE(shared.stop());
}

// stop-client while local clients wait on a relay that accepts TCP and says
// nothing: the run finishes, the port is free, every waiting client's
// connection is closed, and the stop is not followed by failure lines.
TEST(ClientStop, EndsTunnelsStillWaitingForTheRelay) {
  const SilentRelay silent = silent_upgrade("adb-client");
  test::StoppedRuns stopped;
  test::ClientMode client(stopped, silent.base());
  ASSERT_NE(client.port, 0);
  const std::uint16_t port = client.port;
  std::vector<test::LocalClient> locals;
  for (int i = 0; i < 3; ++i) {
    locals.push_back(test::connect_local(port));
    ASSERT_TRUE(locals.back().connected());
    ASSERT_TRUE(locals.back().send_all(std::string("000chost:version")));
  }
  // Three kept ready and one of each local client's own: all six wait on the
  // relay when the stop comes.
  ASSERT_TRUE(test::wait_until(
      [&] { return silent.no_upgrade->count_events(test::relay_event("stalled")) >= 6; }, PATIENCE));

  const auto stop_began = std::chrono::steady_clock::now();
  client.stop();
  ASSERT_EQ(stopped.runs.size(), 1u);
  EXPECT_TRUE(stopped.runs.back()->loop.wait_stopped(PATIENCE)) << "the run still had work after the stop";
  std::printf("[ measure  ] stop to a finished run, six tunnels waiting on a silent relay: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_began).count());
  EXPECT_FALSE(test::port_accepts(port));
  for (const test::LocalClient& local : locals) {
    const test::LocalClient::ReadAll answer = local.read_to_end();
    EXPECT_EQ(answer.data, "");
    EXPECT_NE(answer.error, EAGAIN) << "a waiting client's connection was left open";
  }
  EXPECT_EQ(test::count_log_prefix(client.state, "远程连接失败："), 0u)
      << testing::PrintToString(test::log_messages(client.state));
  EXPECT_EQ(test::count_log_prefix(client.state, "预连接失败："), 0u);
}

}  // namespace
}  // namespace zorvane
