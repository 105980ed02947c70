// A relay that sends what no WebSocket server may send (tools/hostile): each
// malformed frame must end only the connection it came on. The local client of
// that tunnel sees its connection close with nothing written; a device agent
// registers again on a fresh connection; everything else, including a tunnel
// through a well-behaved relay that is carrying data at the same time, goes on.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client_mode_fixture.hpp"
#include "hostile_peer.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

constexpr std::size_t MIB = 1024 * 1024;

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

// An unmasked, final server frame with a payload under 126 bytes, as hex.
std::string frame(unsigned char opcode, std::string_view payload) {
  return hex(std::string{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())}) + hex(payload);
}

// A 16 MiB fragment header (64-bit length form) followed by its payload.
std::string fragment_16mib(const char* first_byte_hex) {
  return std::string(first_byte_hex) + "7f0000000001000000,zeros:" + std::to_string(16 * MIB);
}

struct Violation {
  const char* key;  // the agent's serial; adb-client cases go by number instead
  const char* what;
  std::string bytes;  // hostile_relay items
};

// Every frame here breaks a rule the client must enforce; none may deliver
// its payload, and each must end its connection.
std::vector<Violation> violations() {
  return {
      {"huge", "one frame announcing 64 MiB + 1", "827f0000000004000001"},
      {"rsv1", "reserved bit 1 (compression) never negotiated", "c2024142"},
      {"rsv3", "reserved bit 3", "92024142"},
      {"opcode3", "unknown data opcode", "83024142"},
      {"opcodeB", "unknown control opcode", "8b00"},
      {"masked", "a masked frame from the server", "828201020304" "4040"},
      {"close999", "a close with code 999", "880203e7"},
      {"close1005", "a close with the reserved code 1005", "880203ed"},
      {"utf8", "invalid UTF-8 in a text message", "8102c328"},
      {"bigping", "a ping with 126 bytes of payload", "897e007e" + std::string(252, '0')},
      {"fragping", "a fragmented ping", "0900"},
      {"orphan", "a continuation with nothing to continue", "80024142"},
      {"longlen", "a length in the 16-bit form that fits in 7 bits", "827e00024142"},
  };
}

// Pings, then data: a relay may ping as often as it likes.
// Each ping costs a TLS record each way; ThreadSanitizer makes that about ten
// times slower, and there a tenth of the flood shows the same thing.
#if defined(__SANITIZE_THREAD__)
constexpr int FLOOD_PINGS = 2000;
#else
constexpr int FLOOD_PINGS = 20000;
#endif
// How long a local client waits for its tunnel to deliver or end. The flood,
// and the 64 MiB of fragments before a message is found too big, take a
// minute and more to go through TLS under ThreadSanitizer on a busy machine.
constexpr auto FLOOD_PATIENCE = std::chrono::seconds(180);

void be_patient(const test::LocalClient& client) {
  const timeval patience{.tv_sec = FLOOD_PATIENCE.count(), .tv_usec = 0};
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

TEST(HostileFrames, EndOnlyTheirOwnClientTunnel) {
  // A tunnel through a well-behaved relay, carrying data throughout. Made
  // first, so that it checks last that every thread of the test has ended:
  // the flooded tunnel ends only when the hostile peer goes.
  test::EchoRig steady;
  ASSERT_NE(steady.client.port, 0);
  test::StoppedRuns stopped;  // the hostile peer's tunnels end when it goes

  std::vector<Violation> cases = violations();
  cases.push_back({"fragments", "four 16 MiB fragments, then one more byte: a message over 64 MiB",
                   fragment_16mib("02") + "," + fragment_16mib("00") + "," + fragment_16mib("00") + "," +
                       fragment_16mib("00") + ",800100"});
  // adb-client connections are told apart by their remote port.
  std::vector<std::pair<std::string, std::string>> peer_cases;
  for (std::size_t i = 0; i < cases.size(); ++i) peer_cases.emplace_back(std::to_string(i + 1), cases[i].bytes);
  const std::string flood_port = std::to_string(cases.size() + 1);
  peer_cases.emplace_back(flood_port, "8900*" + std::to_string(FLOOD_PINGS) + "," + frame(2, "AB"));
  test::HostilePeer peer(peer_cases);

  const test::LocalClient steady_client = test::connect_local(steady.client.port);
  ASSERT_TRUE(steady_client.connected());
  test::StreamResult steady_result;
  std::thread steady_transfer([&] { steady_result = test::stream_through(steady_client, 48 * MIB, 21); });

  // The peer plays each case as soon as a connection opens: these tunnels
  // open theirs when their local client arrives, so that the case hits the
  // tunnel and not a connection kept ready.
  std::vector<std::unique_ptr<test::ClientMode>> modes;
  for (std::size_t i = 0; i < cases.size(); ++i)
    modes.push_back(std::make_unique<test::ClientMode>(stopped, peer.base(), static_cast<std::uint16_t>(i + 1),
                                                       test::NO_WARM_UP));
  std::vector<test::LocalClient::ReadAll> seen(cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      const test::LocalClient client = test::connect_local(modes[i]->port);
      be_patient(client);
      if (client.connected()) seen[i] = client.read_to_end();
    });
  }

  test::ClientMode flood_mode(stopped, peer.base(), static_cast<std::uint16_t>(cases.size() + 1),
                              test::NO_WARM_UP);
  const test::LocalClient flooded = test::connect_local(flood_mode.port);
  ASSERT_TRUE(flooded.connected());
  be_patient(flooded);
  char ab[2] = {};
  std::size_t have = 0;
  while (have < sizeof ab) {
    const ssize_t n = flooded.read_some(ab + have, sizeof ab - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::string(ab, have), "AB") << "the data after the ping flood";
  for (std::thread& t : clients) t.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(seen[i].data, "") << "the payload of a frame that broke the rules reached the local client";
    EXPECT_EQ(seen[i].error, 0) << "the local connection was not closed";
    const long long id = peer.connection_id("adb-client", std::to_string(i + 1));
    ASSERT_GE(id, 0);
    EXPECT_TRUE(peer.wait_for_event(relay_event("closed", {{"id", id}}), 10s)) << "the relay connection stayed";
    // The tunnel logs nothing once it was connected.
    EXPECT_EQ(test::log_messages(modes[i]->state).size(), 1u);
  }

  const long long flood_id = peer.connection_id("adb-client", flood_port);
  const auto pongs = relay_event("frame", {{"id", flood_id}, {"opcode", 10}});
  EXPECT_TRUE(test::wait_until([&] { return peer.count_events(pongs) == FLOOD_PINGS; }, FLOOD_PATIENCE))
      << peer.count_events(pongs) << " pongs for " << FLOOD_PINGS << " pings";
  EXPECT_EQ(peer.count_events(relay_event("closed", {{"id", flood_id}})), 0u) << "a ping flood ended the tunnel";

  steady_transfer.join();
  EXPECT_EQ(steady_result.received, 48 * MIB);
  EXPECT_EQ(steady_result.received_sha, steady_result.sent_sha);
  // The listeners still accept after all this.
  const test::LocalClient again = test::connect_local(steady.client.port);
  ASSERT_TRUE(again.connected());
  const test::StreamResult echoed = test::stream_through(again, 4096, 22);
  EXPECT_EQ(echoed.received_sha, echoed.sent_sha);
}

TEST(HostileFrames, EndOnlyTheirOwnAgentConnectionWhichRegistersAgain) {
  test::trust_test_ca();
  const std::vector<Violation> cases = violations();
  std::vector<std::pair<std::string, std::string>> peer_cases;
  // Each agent gets its frame right after its register message.
  for (const Violation& c : cases) peer_cases.emplace_back(c.key, std::string("wait,") + c.bytes);
  const std::string ack = frame(1, R"({"type":"register-ack","remotePort":777})");
  peer_cases.emplace_back("flood", "wait,8900*" + std::to_string(FLOOD_PINGS) + "," + ack);
  test::HostilePeer peer(peer_cases);
  test::RelayProcess relay;

  test::SharedDevices agents;
  const AppState& state = agents.state;
  agents.share("steady", "M", "test-token", relay.base());
  agents.share("flood", "M", "test-token", peer.base());
  for (const Violation& c : cases) agents.share(c.key, "M", "test-token", peer.base());

  // Registered once, the connection broken by the frame, registered again
  // 3 s later on a new connection: the device stays shared.
  for (const Violation& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = relay_event("open", {{"role", "agent"}, {"key", c.key}});
    EXPECT_TRUE(test::wait_until([&] { return peer.count_events(opened) >= 2; }, 20s)) << "no second registration";
    const long long first = peer.connection_id("agent", c.key);
    EXPECT_TRUE(peer.wait_for_event(relay_event("closed", {{"id", first}}), 10s));
    EXPECT_TRUE(test::wait_until(
        [&] { return test::count_log_prefix(state, std::string(c.key) + ": 已同步到云端") >= 2; }, 10s));
    // A broken connection is not a failed one: nothing says so in the log.
    EXPECT_EQ(test::count_log_prefix(state, std::string(c.key) + ": 连接失败"), 0u);
  }

  // The flood is answered, the ack after it is read, and nothing ends.
  const long long flood_id = peer.connection_id("agent", "flood");
  EXPECT_TRUE(test::wait_for_log(state, "flood: 远程端口 777", FLOOD_PATIENCE));
  const auto flood_pongs = relay_event("frame", {{"id", flood_id}, {"opcode", 10}});
  EXPECT_TRUE(test::wait_until([&] { return peer.count_events(flood_pongs) >= FLOOD_PINGS; }, FLOOD_PATIENCE));
  EXPECT_EQ(peer.count_events(flood_pongs), static_cast<std::size_t>(FLOOD_PINGS));
  EXPECT_EQ(peer.count_events(relay_event("open", {{"role", "agent"}, {"key", "flood"}})), 1u);

  // The device on the other relay never noticed.
  EXPECT_EQ(test::count_log_prefix(state, "steady: 已同步到云端"), 1u);
  EXPECT_EQ(relay.count_events(relay_event("open", {{"role", "agent"}})), 1u);
  EXPECT_EQ(relay.wait_for_count(relay_event("closed"), 1), 1u) << "only the steady device's data connection closed";

  EXPECT_TRUE(agents.stop()) << "server mode still had work after the stop";
}

// After a bad frame, or after the relay's own close frame, the client sends
// its close frame and a TLS close_notify and waits for the relay's. A relay
// that never answers must not keep the connection, and with it a local client
// or a device, hanging.
TEST(HostileFrames, ARelayThatFallsSilentWhileClosingStillLosesTheConnection) {
  test::trust_test_ca();
  const struct {
    const char* port;
    const char* serial;
    const char* what;
    const char* items;
  } cases[] = {
      {"1", "quiet-bad", "a bad frame, then silence", "c2024142,mute"},
      {"2", "quiet-close", "a close frame, then silence", "880203e8,mute"},
  };
  std::vector<std::pair<std::string, std::string>> peer_cases;
  for (const auto& c : cases) {
    peer_cases.emplace_back(c.port, c.items);
    peer_cases.emplace_back(c.serial, std::string("wait,") + c.items);
  }
  test::StoppedRuns stopped;
  test::HostilePeer peer(peer_cases);
  test::SharedDevices agents;
  for (const auto& c : cases) agents.share(c.serial, "M", "test-token", peer.base());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClientMode mode(stopped, peer.base(), static_cast<std::uint16_t>(std::stoi(c.port)), test::NO_WARM_UP);
    const test::LocalClient client = test::connect_local(mode.port);
    ASSERT_TRUE(client.connected());
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const auto got = client.read_to_end();
    EXPECT_EQ(got.data, "");
    EXPECT_EQ(got.error, 0) << "the local connection was left open";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = relay_event("open", {{"role", "agent"}, {"key", c.serial}});
    EXPECT_TRUE(test::wait_until([&] { return peer.count_events(opened) >= 2; }, 15s))
        << "the device was not registered again";
  }
  EXPECT_TRUE(agents.stop()) << "an agent kept running";
}

}  // namespace
}  // namespace zorvane
