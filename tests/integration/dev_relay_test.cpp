// The development relay itself, as the other tests rely on it: it refuses bad
// upgrades with the right status, registers devices with stable remote ports,
// lists them on its page, shapes register-acks as told, and joins adb-client
// connections to a TCP target byte for byte.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link/relay_connection.hpp"
#include "wire/relay_protocol.hpp"
#include "support/relay_client.hpp"
#include "support/relay_process.hpp"
#include "support/run_to_end.hpp"
#include "support/tcp_echo.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::relay_event;
using test::RelayOptions;
using test::RelayProcess;

constexpr auto SHORT = 10s;

// Runs one client scenario to its end on a fresh event loop; what it throws
// fails the test.
template <class Scenario>
void run(Scenario scenario) {
  // Calling scenario() only creates the awaitable; run_to_end drives it, and callers read what
  // their by-reference captures wrote as soon as run returns.
  test::run_to_end(scenario());
}

// The relay's page over plain HTTPS, with the test CA trusted.
std::string fetch_page(std::uint16_t port) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // With the test CA as the only trusted root and peer verification on, the handshake below throws
  // if the relay's certificate does not chain to it.
  tls.load_verify_file(test::test_cert_path("ca.pem"));
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  // Sends localhost as the TLS server name, while the TCP connection below goes to 127.0.0.1.
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  asio::connect(stream.lowest_layer(), asio::ip::tcp::resolver(io).resolve("127.0.0.1", std::to_string(port)));
  stream.handshake(asio::ssl::stream_base::client);
  // Connection: close makes the relay end the stream after one response, and that end is what lets
  // the read below return the whole reply.
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::write(stream, asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  // Reads until the stream ends; the error code is kept and ignored, so an end of stream still
  // returns everything that arrived.
  asio::read(stream, asio::dynamic_buffer(response), ec);
  return response;
}

// Outcome of one registration: error stays empty on success, and acks holds the text messages
// received, in arrival order.
struct Registered {
  std::string error;
  std::vector<std::string> acks;
};

// Connects as an agent, registers, and collects `acks` text messages.
Registered register_device(const RelayProcess& relay, const std::string& serial, const std::string& model,
                           int acks = 1) {
  Registered result;
  run([&]() -> asio::awaitable<void> {
    // The agent URL carries the serial as device id and the test token; a refused upgrade leaves
    // connection empty, with the reason in error.
    auto connected = co_await test::connect_relay(wire::agent_url(relay.base(), serial, "test-token"));
    if (!connected.connection) {
      result.error = connected.error;
      co_return;
    }
    // Only the register message is sent; acks are whatever text frames the relay answers with.
    const Error sent =
        co_await relay_send(*connected.connection, RelayMessageKind::text, wire::register_message(serial, model));
    result.error = error_text(sent);
    // Stops at the first error or once `acks` text messages have arrived; binary frames are
    // skipped and not counted, which the agent-script case of AckShapesFollowTheOptions relies on.
    while (result.error.empty() && static_cast<int>(result.acks.size()) < acks) {
      const RelayItem item = co_await relay_receive(*connected.connection);
      // Any kind other than text or binary ends the loop: an error item gives its error text,
      // anything else the word ended.
      if (item.kind == RelayItemKind::text)
        result.acks.emplace_back(item.payload);
      else if (item.kind != RelayItemKind::binary)
        result.error = item.kind == RelayItemKind::error ? error_text(item.error) : "ended";
    }
  });
  return result;
}

class DevRelay : public ::testing::Test {
 protected:
  // Trusts the test CA once for the whole suite, before any test opens a TLS connection to the
  // relay.
  static void SetUpTestSuite() { test::trust_test_ca(); }
};

TEST_F(DevRelay, RefusesBadUpgradesWithTheirStatus) {
  RelayProcess relay;
  struct Case {
    std::string query;
    unsigned status;
  };
  // Each query must be refused at the upgrade: a wrong or missing token gives 401, and an unknown
  // role, a missing deviceId or a missing port gives 400.
  const std::vector<Case> cases = {
      {"/?role=agent&deviceId=d1&token=wrong", 401},
      {"/?role=agent&deviceId=d1", 401},
      {"/?role=adb-client&port=22000&token=test-tokenX", 401},
      {"/?role=mirror&deviceId=d1&token=test-token", 400},
      {"/?role=agent&token=test-token", 400},
      {"/?role=adb-client&token=test-token", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string error;
    run([&]() -> asio::awaitable<void> {
      auto connected = co_await test::connect_relay(relay.base() + c.query);
      // A connection that succeeds is recorded as the word connected, so the status check below
      // fails instead of passing.
      error = connected.connection ? "connected" : connected.error;
    });
    // The client's error must carry the status, e.g. "HTTP error: 401" for the first case.
    EXPECT_NE(error.find("HTTP error: " + std::to_string(c.status)), std::string::npos) << error;
    // Matches the relay's log entry for this upgrade request by its exact target.
    const auto request = relay_event("request", {{"target", c.query}, {"upgrade", true}});
    ASSERT_TRUE(relay.wait_for_event(request, SHORT));
    std::uint64_t id = 0;
    // Takes the id of the last request event with this target; that id ties the refused and open
    // events to this case.
    for (const json& e : relay.events())
      if (request(e)) id = e["id"];
    EXPECT_TRUE(relay.wait_for_event(relay_event("refused", {{"id", id}, {"status", c.status}}), SHORT));
    // No open event for that id shows the refused upgrade never became a connection.
    EXPECT_EQ(relay.count_events(relay_event("open", {{"id", id}})), 0u);
  }
}

TEST_F(DevRelay, RemotePortsAreStablePerDeviceAndListedOnThePage) {
  // --first-port 30000 makes the first registered device get remote port 30000 and the next new
  // one 30001.
  RelayProcess relay(RelayOptions{.extra_args = {"--first-port", "30000"}});
  const Registered first = register_device(relay, "emu:5555", "Pixel <\"7\"> & co");
  const Registered second = register_device(relay, "R58M", "Galaxy");
  // Registering the first serial again must give back 30000, not a third port.
  const Registered again = register_device(relay, "emu:5555", "Pixel <\"7\"> & co");
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(first.acks, std::vector<std::string>{R"({"type":"register-ack","remotePort":30000})"});
  EXPECT_EQ(second.acks, std::vector<std::string>{R"({"type":"register-ack","remotePort":30001})"});
  EXPECT_EQ(again.acks, first.acks);

  const std::string page = fetch_page(relay.port());
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_NE(page.find("emu:5555"), std::string::npos) << page;
  // The model holds <, ", > and &, so the page must show their HTML entities; the next check
  // proves the raw text never appears.
  EXPECT_NE(page.find("Pixel &lt;&quot;7&quot;&gt; &amp; co"), std::string::npos) << page;
  EXPECT_EQ(page.find("<\"7\">"), std::string::npos) << "model text reached the page unescaped";
  // Checking 30001 between > and < matches it as a whole text node, so a longer number containing
  // it does not count.
  EXPECT_NE(page.find(">30001<"), std::string::npos) << page;
  // Two ack events for emu:5555 with port 30000, one per registration, confirm the relay gave the
  // same port both times.
  EXPECT_EQ(relay.wait_for_count(relay_event("ack", {{"deviceId", "emu:5555"}, {"remotePort", 30000}}), 2), 2u);
}

TEST_F(DevRelay, AckShapesFollowTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> acks;
  };
  // Each case pairs relay options with the exact ack texts the agent must see: a quoted port gives
  // a string, none drops remotePort, --ack-twice sends two acks, and the script sends its text, a
  // binary frame, then a normal ack.
  const std::vector<Case> cases = {
      {{"--ack-port", "\"22000\""}, {R"({"type":"register-ack","remotePort":"22000"})"}},
      {{"--ack-port", "none"}, {R"({"type":"register-ack"})"}},
      {{"--ack-twice"}, {R"({"type":"register-ack","remotePort":22000})", R"({"type":"register-ack","remotePort":22000})"}},
      {{"--agent-script", R"(text:{"type":"Register-Ack"\,"remotePort":1},bin:00ff,ack)"},
       {R"({"type":"Register-Ack","remotePort":1})", R"({"type":"register-ack","remotePort":22000})"}},
  };
  for (const Case& c : cases) {
    // The first argument is enough to tell the cases apart in a failure.
    SCOPED_TRACE(c.args.front());
    RelayProcess relay(RelayOptions{.extra_args = c.args});
    // Asks for as many acks as the case expects, so register_device reads exactly that many text
    // messages.
    const Registered registered = register_device(relay, "d1", "m", static_cast<int>(c.acks.size()));
    EXPECT_EQ(registered.error, "");
    EXPECT_EQ(registered.acks, c.acks);
  }
}

TEST_F(DevRelay, JoinsClientConnectionsToTheTarget) {
  test::TcpEcho echo;
  // The relay's target is a local echo server, so every byte the adb client sends should come
  // back.
  RelayProcess relay(RelayOptions{.target = "127.0.0.1:" + std::to_string(echo.port())});
  std::string error;
  std::string sent;
  std::string echoed;
  run([&]() -> asio::awaitable<void> {
    auto connected = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, "test-token"));
    if (!connected.connection) {
      error = connected.error;
      co_return;
    }
    // Sizes around the frame-length boundaries, and one bigger than the
    // relay's read from the target, so the echo comes back in several messages.
    for (const std::size_t size : {1u, 125u, 126u, 65535u, 65536u, 200000u}) {
      std::string chunk(size, '\0');
      // The pattern depends on size and position, e.g. the 1-byte chunk holds (0*7+1)&0xff = 1, so
      // dropped or reordered bytes change the comparison.
      for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>((i * 7 + size) & 0xff);
      sent += chunk;
      const Error sent = co_await relay_send(*connected.connection, RelayMessageKind::binary, chunk);
      error = error_text(sent);
      if (!error.empty()) co_return;
    }
    // Echoes may come back split differently from the sends, so only the total byte count decides
    // when to stop.
    while (echoed.size() < sent.size()) {
      const RelayItem item = co_await relay_receive(*connected.connection);
      if (item.kind != RelayItemKind::binary) {
        error = item.kind == RelayItemKind::error ? error_text(item.error) : "not binary";
        co_return;
      }
      echoed += item.payload;
    }
  });
  EXPECT_EQ(error, "");
  // Compares with == and prints only sizes, since EXPECT_EQ would dump all 331323 bytes on a
  // failure.
  EXPECT_TRUE(echoed == sent) << "echo differs: " << echoed.size() << " of " << sent.size() << " bytes";
  // The relay logs closed once the client connection, owned by the finished scenario, has gone
  // away.
  EXPECT_TRUE(relay.wait_for_event(relay_event("closed"), SHORT));
  // One accepted connection at the echo server: all six messages went over the one joined
  // connection.
  EXPECT_EQ(echo.accepted(), 1u);
}

// Relay-dies tests kill the relay and bring it back on the same port.
TEST_F(DevRelay, KilledRelayComesBackOnItsPortWithNewOptions) {
  RelayProcess relay;
  // Kept to check that the restarted relay listens on the same port.
  const std::uint16_t port = relay.port();
  ASSERT_EQ(register_device(relay, "d1", "m").error, "");
  relay.kill();
  // With the process killed, registration must fail at the connection.
  EXPECT_NE(register_device(relay, "d1", "m").error, "");

  // The new process demands another token, so the agent's test-token must now be refused.
  relay.restart_with(RelayOptions{.token = "another-token"});
  EXPECT_EQ(relay.port(), port);
  // The event list starts empty for the new process, so the ack of the first registration no
  // longer counts.
  EXPECT_EQ(relay.count_events(relay_event("ack")), 0u) << "events of the old process were kept";
  const Registered refused = register_device(relay, "d1", "m");
  EXPECT_NE(refused.error.find("401"), std::string::npos) << refused.error;
  // The relay itself must log the refusal with 401, not only the client.
  EXPECT_TRUE(relay.wait_for_event(relay_event("refused", {{"status", 401}}), SHORT));
}

}  // namespace
}  // namespace zorvane
