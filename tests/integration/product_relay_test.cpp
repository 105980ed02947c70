// zorvane-relay up to carrying: its command line and files, registration and
// remote ports (kept across restarts with a state file), and the scope of a
// token. No token may ever show in what the relay prints.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wire/relay_protocol.hpp"
#include "support/carry_peers.hpp"
#include "support/product_relay_fixture.hpp"
#include "support/product_relay_process.hpp"
#include "support/relay_client.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::event_named;
using test::ProductRelayOptions;
using test::ProductRelayProcess;

// Deadline for each wait on an event the relay logs; a wait that runs out fails its expectation.
constexpr auto SHORT = 10s;
// Both tokens are distinctive, so finding either one in the relay's output or state file cannot be
// a coincidence.
const std::string TOKEN_A = "owner-a-7f3c9d";
const std::string TOKEN_B = "owner-b-1e8a42";

class ProductRelay : public test::ProductRelayTest {
 protected:
  // Also checks for the unlisted token that the scope test sends as a client, so a refused token
  // must not be printed either.
  static void expect_no_token(const ProductRelayProcess& relay) {
    ProductRelayTest::expect_no_token(relay, {TOKEN_A, TOKEN_B, "not-a-listed-token"});
  }
};

// An empty error means the agent registered; ack holds the parsed register-ack.
struct Registration {
  std::string error;
  json ack;
};

// Registers `serial` with `token` and returns the ack; the agent connection
// closes when the scenario ends.
Registration register_once(const ProductRelayProcess& relay, const std::string& serial, const std::string& token) {
  Registration result;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    const test::AgentPeer agent = co_await test::register_agent(relay.base(), serial, token);
    result.error = agent.error;
    // Parsing without exceptions turns a malformed ack into a discarded value, which fails the
    // later comparisons instead of throwing inside the coroutine.
    result.ack = json::parse(agent.ack, nullptr, false);
  });
  // Callers assert on an empty error, so a scenario that run_scenario reports as unfinished fails
  // there instead of being read as an empty ack.
  if (!finished) result.error = "the scenario did not finish";
  return result;
}

// Each bad start must exit with code 2, print exactly one line to stderr that names the cause, and
// print nothing to stdout.
TEST_F(ProductRelay, BadOptionsAndFilesStopTheStartWithOneLine) {
  test::TempDir dir;
  const std::string cert = test::test_cert_path("localhost.pem");
  const std::string key = test::test_cert_path("localhost.key");
  // Only the non-comment line counts as a token, so this file lists exactly one.
  test::write_file(dir.file("tokens"), "# the team\n" + TOKEN_A + "\n");
  // A comment, an empty line and a whitespace-only line: none of them is a token, so the file
  // lists none.
  test::write_file(dir.file("no-tokens"), "# nobody yet\n\n   \n");
  // Cut off in the middle of an entry, so it is not valid JSON.
  test::write_file(dir.file("garbled.json"), "{\"version\":1,\"ports\":[{\"deviceId\":");
  // A directory passed where a file is expected makes the file unreadable.
  std::filesystem::create_directory(dir.file("a-folder"));
  // Has no --tokens, so using it unchanged is the case where no tokens file is given.
  const std::vector<std::string> base = {"--listen", "127.0.0.1:0", "--cert", cert, "--key", key};
  // Appends to the valid base; a later --listen therefore follows the good one, and the start must
  // still fail on the bad value.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string in_line;  // the line names the cause
  } cases[] = {
      {"no tokens file given", base, "--tokens"},
      {"tokens file missing", with({"--tokens", dir.file("missing")}), dir.file("missing")},
      {"tokens file lists no token", with({"--tokens", dir.file("no-tokens")}), "no token"},
      {"tokens file unreadable", with({"--tokens", dir.file("a-folder")}), dir.file("a-folder")},
      {"state file garbled", with({"--tokens", dir.file("tokens"), "--state", dir.file("garbled.json")}),
       dir.file("garbled.json")},
      {"state file unreadable", with({"--tokens", dir.file("tokens"), "--state", dir.file("a-folder")}),
       dir.file("a-folder")},
      {"state file in a missing folder", with({"--tokens", dir.file("tokens"), "--state", dir.file("none/state")}),
       dir.file("none/state")},
      {"listen without a port", with({"--tokens", dir.file("tokens"), "--listen", "127.0.0.1"}), "--listen"},
      {"listen on a name", with({"--tokens", dir.file("tokens"), "--listen", "relay.example:443"}), "--listen"},
      {"unknown option", with({"--tokens", dir.file("tokens"), "--token", TOKEN_A}), "--token"},
      {"missing value", with({"--tokens"}), "--tokens"},
      {"certificate missing", {"--cert", dir.file("none.pem"), "--key", key, "--tokens", dir.file("tokens")},
       dir.file("none.pem")},
  };
  // SCOPED_TRACE tags each failure with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildOutput out = test::run_product_relay(c.args);
    EXPECT_EQ(test::exit_code(out), 2) << out.stderr_text;
    // Counting newlines checks that the message is exactly one line.
    EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find(c.in_line), std::string::npos) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "") << "nothing may listen after a bad start";
    // TOKEN_A is in the tokens file and, in the unknown-option case, on the command line; neither
    // may be echoed.
    EXPECT_EQ(out.stderr_text.find(TOKEN_A), std::string::npos);
  }
  // A failed start must leave a damaged state file exactly as it was.
  EXPECT_EQ(test::read_file(dir.file("garbled.json")), "{\"version\":1,\"ports\":[{\"deviceId\":")
      << "a damaged state file was overwritten";

  const ChildOutput help = test::run_product_relay({"--help"});
  EXPECT_EQ(test::exit_code(help), 0);
  EXPECT_NE(help.stdout_text.find("--tokens FILE"), std::string::npos) << help.stdout_text;
}

// Ports are handed out from 22000 upward, one per token and device pair, so two tokens with the
// same serial get different ports.
TEST_F(ProductRelay, RegistersWithAPortPerTokenAndDeviceAndOffersCarrying) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A, TOKEN_B}});
  const Registration a = register_once(relay, "emulator-5554", TOKEN_A);
  const Registration b = register_once(relay, "emulator-5554", TOKEN_B);
  const Registration a2 = register_once(relay, "R58M", TOKEN_A);
  const Registration again = register_once(relay, "emulator-5554", TOKEN_A);
  // ASSERT stops the test before the ack checks if any registration failed.
  for (const Registration* r : {&a, &b, &a2, &again}) ASSERT_EQ(r->error, "");

  // The whole ack is compared, so any extra or missing field fails the test.
  EXPECT_EQ(a.ack, json::parse(R"({"type":"register-ack","remotePort":22000,"carry":{"ready":2}})"));
  // The agent logs a port from the ack it receives, as the device host does.
  EXPECT_EQ(wire::register_ack_port(a.ack.dump()), "22000");
  EXPECT_EQ(b.ack["remotePort"], 22001) << "two owners' emulator-5554 share a port";
  EXPECT_EQ(a2.ack["remotePort"], 22002);
  // The fourth registration repeats the first pair and gets its port back, not 22003.
  EXPECT_EQ(again.ack["remotePort"], 22000) << "a device that comes back keeps its port";

  // The event carries a token field whose value is not the token itself; expect_no_token checks
  // that the raw token never appears.
  EXPECT_TRUE(relay.wait_for_event(
      event_named("registered", {{"deviceId", "emulator-5554"}, {"port", 22001}, {"token", "cb842320"}}), SHORT))
      << relay.output();
  // Each register_once closes its agent, so the device's port is unregistered afterwards; 22002 is
  // the last to close.
  EXPECT_TRUE(relay.wait_for_event(event_named("unregistered", {{"port", 22002}}), SHORT));
  expect_no_token(relay);
}

TEST_F(ProductRelay, TheNewestAgentOfADeviceReplacesTheOlder) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}});
  std::string older_end;
  std::string newer_ack;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer older = co_await test::register_agent(relay.base(), "emu-1", TOKEN_A);
    test::AgentPeer newer = co_await test::register_agent(relay.base(), "emu-1", TOKEN_A);
    newer_ack = newer.ack;
    // If the first registration failed there is no connection to read from, and the empty
    // older_end fails the check below.
    if (!older.connection) co_return;
    // Returns only once the relay sends something or ends the older connection, so a connection
    // left open keeps older_end empty.
    co_await test::next_text(*older.connection, older_end);
  });
  ASSERT_TRUE(finished);
  // The same token and serial keep the same port when an agent replaces another.
  EXPECT_EQ(json::parse(newer_ack, nullptr, false)["remotePort"], 22000) << newer_ack;
  EXPECT_FALSE(older_end.empty()) << "the older agent connection was left open";
  EXPECT_TRUE(relay.wait_for_event(event_named("agent-replaced"), SHORT));
  // The replaced connection's end does not unregister the device it lost.
  EXPECT_TRUE(relay.wait_for_event(event_named("unregistered"), SHORT));
  // Exactly one: the newer agent's close at the end of the scenario, not the replaced agent's.
  EXPECT_EQ(relay.count_events(event_named("unregistered")), 1u) << relay.output();
  expect_no_token(relay);
}

TEST_F(ProductRelay, AStateFileKeepsPortsAcrossARestartAndHoldsNoToken) {
  test::TempDir dir;
  const std::string state = dir.file("ports.json");
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A, TOKEN_B}, .state_file = state});
  ASSERT_EQ(register_once(relay, "emulator-5554", TOKEN_A).ack["remotePort"], 22000);
  ASSERT_EQ(register_once(relay, "emulator-5554", TOKEN_B).ack["remotePort"], 22001);

  // Restarts with the same options, so the same state file is read back.
  relay.restart();
  // In the other order now: without the file, B would get 22000.
  EXPECT_EQ(register_once(relay, "emulator-5554", TOKEN_B).ack["remotePort"], 22001);
  EXPECT_EQ(register_once(relay, "emulator-5554", TOKEN_A).ack["remotePort"], 22000);
  // A new device takes the next free port after those kept in the file.
  EXPECT_EQ(register_once(relay, "emu-2", TOKEN_A).ack["remotePort"], 22002);

  const std::string text = test::read_file(state);
  EXPECT_NE(text.find("emu-2"), std::string::npos) << text;
  EXPECT_EQ(text.find(TOKEN_A), std::string::npos) << text;
  EXPECT_EQ(text.find(TOKEN_B), std::string::npos) << text;
  // Any file other than ports.json, such as a temporary file used while writing, fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(entry.path().filename(), "ports.json") << "a temporary file was left behind";
  expect_no_token(relay);
}

// Every scope failure must give the same 401, so a client cannot tell which of them applied.
TEST_F(ProductRelay, ClientsOutsideTheirTokensScopeAreRefusedAlike) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A, TOKEN_B}});
  ASSERT_EQ(register_once(relay, "emulator-5554", TOKEN_A).ack["remotePort"], 22000);
  ASSERT_EQ(register_once(relay, "emulator-5554", TOKEN_B).ack["remotePort"], 22001);
  const struct {
    const char* what;
    std::uint16_t port;
    std::string token;
  } cases[] = {
      {"a token that is not listed", 22000, "not-a-listed-token"},
      {"a listed token, another token's port", 22001, TOKEN_A},
      {"a listed token, a port of no one", 22005, TOKEN_A},
      {"no token", 22000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // The finish flag is ignored; an unfinished scenario leaves error empty, which fails the check
    // below.
    test::run_scenario([&]() -> asio::awaitable<void> {
      auto connected = co_await test::connect_relay(wire::adb_client_url(relay.base(), c.port, c.token));
      error = connected.connection ? "connected" : connected.error;
    });
    // Either a connection or a different error fails the case.
    EXPECT_EQ(error, "HTTP error: 401 Unauthorized");
  }
  std::string own;
  test::run_scenario([&]() -> asio::awaitable<void> {
    auto connected = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22001, TOKEN_B));
    own = connected.connection ? "connected" : connected.error;
  });
  // The owner of 22001 connects with its own token, showing that the refusals came from scope.
  EXPECT_EQ(own, "connected");
  // One refusal per case above; the owner's successful connection adds none.
  EXPECT_EQ(relay.count_events(event_named("refused", {{"status", 401}})), 4u);
  expect_no_token(relay);
}

// A plain TCP connection that never starts TLS must be closed by the relay rather than held open.
TEST_F(ProductRelay, AConnectionThatNeverHandshakesIsClosed) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}});
  boost::system::error_code read_error;
  const bool finished = test::run_scenario(
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), relay.port()},
                                      asio::redirect_error(asio::use_awaitable, read_error));
        // A failed connect leaves its error in read_error, which then fails the eof check.
        if (read_error) co_return;
        char byte = 0;
        // Waits for one byte; it returns only when the relay sends data or closes the socket.
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, read_error));
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(finished) << "a silent connection was kept open";
  // eof means the relay closed the socket without sending anything.
  EXPECT_EQ(read_error, asio::error::eof) << read_error.message();
  EXPECT_TRUE(relay.wait_for_event(event_named("tls-failed"), SHORT));
}

}  // namespace
}  // namespace zorvane
