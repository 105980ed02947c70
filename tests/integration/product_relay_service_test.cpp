// zorvane-relay as a service on the internet: its state file against kill -9,
// its config file, certificates renewed under open connections, the device
// page, and the limits that hold off hostile clients.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "wire/relay_protocol.hpp"
#include "support/carry_peers.hpp"
#include "support/product_relay_fixture.hpp"
#include "support/product_relay_process.hpp"
#include "support/raw_https.hpp"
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

// Bound for waits on things the relay should do promptly; LONG below is kept for waits that depend
// on many connections, a signal or the relay noticing a changed file on its own.
constexpr auto SHORT = 10s;
// Named, not literals: g++ 12 cannot build a co_await whose arguments turn a
// literal into a string.
const std::string LOCAL = "127.0.0.1";
// A second loopback address, so the relay sees a different source; the per-address tests use it to
// show that one address's slowing or cap does not reach another.
const std::string OTHER_ADDRESS = "127.0.0.2";
// `Connection: close` lets the reply end with the connection. The request serves both as a fetch
// of the device page and as a probe of whether an address is admitted.
const std::string GET_PAGE = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// An agent upgrade carrying WRONG. In the tests below each one is answered 401 and shows up as one
// "refused" event for its source address.
const std::string WRONG_UPGRADE = "GET /?role=agent&deviceId=emu-x&token=wrong-token-x HTTP/1.1\r\nHost: localhost\r\n"
                                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr auto LONG = 60s;
const std::string TOKEN_A = "service-owner-a-93be1f";
const std::string TOKEN_B = "service-owner-b-2c7d05";
const std::string WRONG = "wrong-token-x";
const std::string NONE;

// Adds a one-argument expect_no_token that checks all three tokens this file sends.
class ProductRelayService : public test::ProductRelayTest {
 protected:
  static void expect_no_token(const ProductRelayProcess& relay) {
    // WRONG is listed alongside the accepted tokens, so a token that only ever arrives in refused
    // requests is checked too.
    ProductRelayTest::expect_no_token(relay, {TOKEN_A, TOKEN_B, WRONG});
  }
};

// Waits on the loop for a relay event, so that the scenario's other tasks
// (which answer the relay's pings) go on meanwhile.
asio::awaitable<bool> await_event(const ProductRelayProcess& relay, test::EventMatch match,
                                  std::chrono::milliseconds limit) {
  // Polls every 20 ms on a timer instead of blocking, so other coroutines on the same loop keep
  // running between checks.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (relay.count_events(match) > 0) co_return true;
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // One more check after the deadline, so an event that lands during the final sleep still counts.
  co_return relay.count_events(match) > 0;
}

// Returns an empty string when the file cannot be opened, because the iterator range of a failed
// stream is empty.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Across 100 rounds, any device whose registration was acked, in this round or an earlier one,
// must still be on disk with the same port after each SIGKILL restart.
TEST_F(ProductRelayService, EveryStartAfterAKillReadsAWholeTable) {
  test::TempDir dir;
  const std::string state = dir.file("ports.json");
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}, .state_file = state});
  // Seeded afresh on each run, so different runs kill at different points; failures name the
  // round.
  std::mt19937 random(std::random_device{}());
  std::map<std::string, int> acked;  // device -> port, as the register-acks said
  constexpr int ROUNDS = 100;
  constexpr int AT_ONCE = 5;
  for (int round = 0; round < ROUNDS; ++round) {
    // Killed after a random number of acks, with the other registrations
    // somewhere between their message and their write.
    const int kill_after = static_cast<int>(random() % AT_ONCE);
    test::run_scenario([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // Counts registrations that finished, whether they succeeded or not. It is shared so the
      // detached tasks can still touch it after the scenario's lambda returns.
      auto done = std::make_shared<int>(0);
      for (int i = 0; i < AT_ONCE; ++i) {
        const std::string serial = "r" + std::to_string(round) + "-" + std::to_string(i);
        asio::co_spawn(
            executor,
            [&relay, &acked, serial, done]() -> asio::awaitable<void> {
              test::AgentPeer agent = co_await test::register_agent(relay.base(), serial, TOKEN_A);
              // Counted before the error check, so a failed registration still moves the poll
              // below forward.
              ++*done;
              if (!agent.error.empty()) co_return;
              const auto port = wire::register_ack_port(agent.ack);
              // Only acked registrations are recorded. One killed before its ack may be lost
              // without failing the test.
              if (port) acked[serial] = std::stoi(*port);
              // Held open until the loop ends, as a device host would.
              std::string ignored;
              // Waits for a message that never comes, which keeps the connection open until the
              // relay is killed.
              co_await test::next_text(*agent.connection, ignored);
            },
            asio::detached);
      }
      asio::steady_timer poll(executor);
      // For example, with kill_after = 2 the kill comes once three registrations have finished,
      // and the other two may still be in flight.
      while (*done < kill_after + 1 && *done < AT_ONCE) {
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      // Kills the relay and starts it again on the same state file.
      relay.restart(SIGKILL);
    }, 60s);
    // The restart above has read the file (a damaged one stops the start).
    const json table = json::parse(read_whole(state), nullptr, false);
    ASSERT_TRUE(table.is_object()) << "round " << round << ": " << read_whole(state);
    std::map<std::string, int> on_disk;
    for (const json& entry : table["ports"]) on_disk[entry["deviceId"]] = entry["port"];
    // Covers every serial acked so far, so earlier rounds' devices must survive later kills too.
    for (const auto& [serial, port] : acked) {
      ASSERT_TRUE(on_disk.count(serial)) << "round " << round << ": " << serial << " was acked, then forgotten";
      ASSERT_EQ(on_disk[serial], port) << serial;
    }
  }
  // Serials are unique per round and per task, so this counts distinct acked devices: on average
  // at least one per round.
  EXPECT_GE(acked.size(), static_cast<std::size_t>(ROUNDS));
  // What killed writes left behind is cleared at the next start.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ports.json.")) << entry.path();
  expect_no_token(relay);
}

TEST_F(ProductRelayService, PortsUnusedForTooLongAreReleasedAndATokenHoldsItsCap) {
  test::TempDir dir;
  const std::string state = dir.file("ports.json");
  // Lowercase hex of the token's SHA-256, as the relay expects in tokenSha256.
  const std::string digest = [] {
    // The state file names tokens by their SHA-256.
    unsigned char md[32];
    unsigned int size = 0;
    EVP_Digest(TOKEN_A.data(), TOKEN_A.size(), md, &size, EVP_sha256(), nullptr);
    std::string hex;
    // Each byte becomes two hex digits, high nibble first; for example 0x3c becomes "3c".
    for (unsigned i = 0; i < size; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 15];
    return hex;
  }();
  // Wall-clock Unix seconds, because lastSeen is compared against the real time.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Three entries for one token: one last seen 365 days ago, one seen now, and one with no
  // lastSeen field at all.
  test::write_file(state, json{{"version", 1},
                               {"ports", {{{"deviceId", "gone-for-a-year"}, {"port", 22000}, {"tokenSha256", digest},
                                           {"lastSeen", now - 365 * 24 * 3600}},
                                          {{"deviceId", "seen-today"}, {"port", 22001}, {"tokenSha256", digest},
                                           {"lastSeen", now}},
                                          {{"deviceId", "from-an-older-relay"}, {"port", 22002},
                                           {"tokenSha256", digest}}}}}
                              .dump());
  // With a 30-day idle limit, only the year-old entry qualifies for release. The cap of 3 ports
  // per token then leaves room for exactly one new device.
  ProductRelayProcess relay(ProductRelayOptions{
      .tokens = {TOKEN_A}, .state_file = state, .more_args = {"--port-idle-days", "30", "--ports-per-token", "3"}});
  // wait_for returns the matching event itself, so its fields can be read.
  const auto released = relay.wait_for(event_named("port-released"), SHORT);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->value("deviceId", ""), "gone-for-a-year");
  std::string first_error, second_error, second_ack;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    // The registrations run one after the other, so new-1 takes the freed share before new-2 asks
    // for a fourth port.
    const test::AgentPeer first = co_await test::register_agent(relay.base(), "new-1", TOKEN_A);
    first_error = first.error;
    const test::AgentPeer second = co_await test::register_agent(relay.base(), "new-2", TOKEN_A);
    second_error = second.error;
    second_ack = second.ack;
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(first_error, "") << "the released port's share is free again";
  EXPECT_NE(second_error, "") << "a fourth port for one token: " << second_ack;
  EXPECT_TRUE(relay.wait_for_event(event_named("limit", {{"limit", "ports-per-token"}, {"value", 3}}), SHORT));
  // Exactly one release: the entry with no lastSeen is kept, just like the one seen today.
  EXPECT_EQ(relay.count_events(event_named("port-released")), 1u) << relay.output();
  const json table = json::parse(read_whole(state), nullptr, false);
  std::vector<std::string> listed;
  for (const json& entry : table["ports"]) listed.push_back(entry["deviceId"]);
  // new-1 must come first, followed by the two kept entries in their original order; the refused
  // new-2 must not appear.
  EXPECT_EQ(listed, (std::vector<std::string>{"new-1", "seen-today", "from-an-older-relay"}));
}

TEST_F(ProductRelayService, ConfigFileOptionsWinAndCheckSaysWhy) {
  test::TempDir dir;
  const std::string cert = test::test_cert_path("localhost.pem");
  const std::string key = test::test_cert_path("localhost.key");
  test::write_file(dir.file("tokens"), TOKEN_A + "\n");
  // The file opens with a comment line and a blank line, and listens on port 0 so it never
  // collides with a busy port.
  test::write_file(dir.file("good.conf"), "# relay\n\ncert = " + cert + "\nkey = " + key + "\ntokens = " +
                                              dir.file("tokens") + "\nlisten = 127.0.0.1:0\nports-per-token = 5\n");
  test::write_file(dir.file("bad.conf"), "cert = " + cert + "\n\nports-per-token = many\n");
  const std::string good = dir.file("good.conf");
  // The second case shows a command-line option beating the file: the file's 5 would pass, so a
  // failure naming --ports-per-token can only come from the 0.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string says;  // in stdout when 0, in the one stderr line otherwise
  } cases[] = {
      {"a whole config file", {"--config", good, "--check"}, 0,
       "configuration ok\ncertificate pin: " + test::test_cert_pin(cert)},
      {"an option over the file", {"--config", good, "--ports-per-token", "0", "--check"}, 2, "--ports-per-token"},
      {"a bad value, with file, line and name", {"--config", dir.file("bad.conf"), "--check"}, 2,
       dir.file("bad.conf") + ":3: ports-per-token"},
      {"a named config file that is missing", {"--config", dir.file("none.conf"), "--check"}, 2, dir.file("none.conf")},
      {"a key of another certificate", {"--config", good, "--key", test::test_cert_path("wronghost.key"), "--check"}, 2,
       test::test_cert_path("wronghost.key")},
      {"tokens checked too", {"--config", good, "--tokens", dir.file("none"), "--check"}, 2, dir.file("none")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the relay to its exit and collects stdout and stderr.
    const ChildOutput out = test::run_product_relay(c.args);
    EXPECT_EQ(test::exit_code(out), c.status) << out.stderr_text;
    if (c.status == 0) {
      EXPECT_EQ(out.stdout_text, c.says + "\n");
    } else {
      // A failure must produce exactly one newline in stderr.
      EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1) << out.stderr_text;
      EXPECT_NE(out.stderr_text.find(c.says), std::string::npos) << out.stderr_text;
    }
  }
}

// The certificate a new handshake gets, as DER.
asio::awaitable<std::string> served_certificate(std::uint16_t port) {
  // No verification: the test only compares the certificate presented. Each call opens a fresh
  // connection, so it sees what a new handshake gets.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(co_await asio::this_coro::executor, tls);
  boost::system::error_code ec;
  co_await stream.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::redirect_error(asio::use_awaitable, ec));
  // The handshake runs only when the connect succeeded; both steps report through the same ec.
  if (!ec) co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  // Returns an error text in place of DER. That text never equals a real certificate, so callers
  // record "other".
  if (ec) co_return "handshake failed: " + ec.message();
  // The get1 variant returns a reference the caller owns, which is why it is freed below.
  X509* peer = SSL_get1_peer_certificate(stream.native_handle());
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer, which OPENSSL_free then releases.
  const int size = i2d_X509(peer, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  X509_free(peer);
  co_return bytes;
}

// Produces the same DER encoding as served_certificate, so the two can be compared byte for byte.
std::string certificate_der(const std::string& pem_file) {
  FILE* file = std::fopen(pem_file.c_str(), "r");
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  X509_free(cert);
  return bytes;
}

TEST_F(ProductRelayService, RenewedCertificatesReachNewHandshakesWhileCarryingGoesOn) {
  test::TempDir dir;
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  // Copies the test certificate and key named by the stems into the fixed cert and key paths the
  // relay was started with.
  const auto install = [&](const std::string& cert_stem, const std::string& key_stem) {
    // Renamed into place, as renewal tools do.
    test::write_file(cert + ".new", read_whole(test::test_cert_path(cert_stem + ".pem")));
    test::write_file(key + ".new", read_whole(test::test_cert_path(key_stem + ".key")));
    std::filesystem::rename(cert + ".new", cert);
    std::filesystem::rename(key + ".new", key);
  };
  install("localhost", "localhost");
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}, .cert_file = cert, .key_file = key});
  // The two expected DERs must differ, or the "first" and "second" checks below could not tell the
  // pairs apart.
  const std::string first = certificate_der(test::test_cert_path("localhost.pem"));
  const std::string second = certificate_der(test::test_cert_path("wronghost.pem"));
  ASSERT_NE(first, second);

  // One entry per step, in order, compared as a whole at the end.
  std::vector<std::string> seen;  // what each step got
  const test::EventMatch reloaded_on_hangup = event_named("certificate-reloaded", {{"cause", "SIGHUP"}});
  const test::EventMatch kept_on_hangup = event_named("certificate-kept", {{"cause", "SIGHUP"}});
  const test::EventMatch reloaded_on_change = event_named("certificate-reloaded", {{"cause", "file changed"}});
  // Kept as named strings for the same reason as LOCAL, since install is called inside a co_await
  // scenario.
  const std::string localhost = "localhost";
  const std::string wronghost = "wronghost";
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "emu-cert", TOKEN_A);
    EXPECT_EQ(agent.error, "");
    auto data = co_await test::open_ready(relay.base(), "emu-cert", TOKEN_A);
    // Relies on the relay giving this first registered device port 22000.
    auto client = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, TOKEN_A));
    if (!data.connection || !client.connection) {
      ADD_FAILURE() << data.error << client.error;
      co_return;
    }
    // The first message is carried from client to device before any reload.
    co_await relay_send(*client.connection, RelayMessageKind::binary, "before");
    RelayItem item = co_await relay_receive(*data.connection);
    seen.push_back(std::string(item.payload));
    {
      const std::string served = co_await served_certificate(relay.port());
      seen.push_back(served == first ? "first" : "other");
    }

    // A matching wronghost pair, followed by a SIGHUP.
    install(wronghost, wronghost);
    ::kill(relay.pid(), SIGHUP);
    // Waits on the loop, so the open carry keeps answering the relay's pings in the meantime.
    const bool reloaded = co_await await_event(relay, reloaded_on_hangup, LONG);
    EXPECT_TRUE(reloaded);
    {
      const std::string served = co_await served_certificate(relay.port());
      // New handshakes must now get the second certificate.
      seen.push_back(served == second ? "second" : "other");
    }
    // The carry that began with the first pair goes on, both ways.
    co_await relay_send(*data.connection, RelayMessageKind::binary, "after");
    item = co_await relay_receive(*client.connection);
    seen.push_back(std::string(item.payload));
    co_await relay_send(*client.connection, RelayMessageKind::binary, "again");
    item = co_await relay_receive(*data.connection);
    seen.push_back(std::string(item.payload));

    // A pair that does not match keeps the one in use.
    install(localhost, wronghost);
    ::kill(relay.pid(), SIGHUP);
    const bool kept = co_await await_event(relay, kept_on_hangup, LONG);
    EXPECT_TRUE(kept);
    {
      const std::string served = co_await served_certificate(relay.port());
      seen.push_back(served == second ? "second" : "other");
    }

    // A good pair is picked up from the files alone.
    install(localhost, localhost);
    const bool changed = co_await await_event(relay, reloaded_on_change, LONG);
    EXPECT_TRUE(changed);
    // Nothing open was closed by any of it.
    EXPECT_EQ(relay.count_events(event_named("closed")), 0u) << relay.output();
    {
      const std::string served = co_await served_certificate(relay.port());
      seen.push_back(served == first ? "first" : "other");
    }
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "first", "second", "after", "again", "second", "first"}));
  // The kept event's reason must name the key file that failed to match.
  const auto kept = relay.wait_for(event_named("certificate-kept"), SHORT);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->value("reason", "").find(key), std::string::npos) << kept->dump();
}

TEST_F(ProductRelayService, TheDevicePageListsOnlyThePostedTokensDevicesEscaped) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A, TOKEN_B}});
  // A device id written as HTML markup, to show the page escapes it.
  const std::string hostile = "<script>alert(1)</script>";
  std::map<std::string, test::HttpsReply> replies;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer a1 = co_await test::register_agent(relay.base(), "emu-a1", TOKEN_A);
    test::AgentPeer a2 = co_await test::register_agent(relay.base(), hostile, TOKEN_A);
    test::AgentPeer b1 = co_await test::register_agent(relay.base(), "emu-b1", TOKEN_B);
    EXPECT_EQ(a1.error + a2.error + b1.error, "");
    // A GET without a token must return the token form.
    test::HttpsReply got = co_await test::https_exchange(LOCAL, relay.port(), GET_PAGE);
    replies["get"] = std::move(got);
    // Each pair is a reply key and its request. Each post goes over its own connection.
    const std::string posts[][2] = {{"a", test::token_post(TOKEN_A)},
                                    {"b", test::token_post(TOKEN_B)},
                                    {"wrong", test::token_post(WRONG)},
                                    {"none", test::token_post(NONE)}};
    for (const auto& [which, request] : posts) {
      test::HttpsReply reply = co_await test::https_exchange(LOCAL, relay.port(), request);
      replies[which] = std::move(reply);
    }
  });
  ASSERT_TRUE(finished);
  // replies[which] inserts an empty reply when the key is missing, so a missing exchange reads as
  // absent text instead of failing.
  const auto has = [&](const char* which, const std::string& text) {
    return replies[which].body.find(text) != std::string::npos;
  };
  EXPECT_EQ(replies["get"].status, 200u) << replies["get"].error;
  EXPECT_TRUE(has("get", "name=\"token\"") && has("get", "method=\"post\"")) << replies["get"].body;
  // The security headers are checked on the form, on a successful listing and on a refused post.
  for (const char* which : {"get", "a", "wrong"}) {
    SCOPED_TRACE(which);
    const std::string& head = replies[which].head;
    for (const char* header : {"Content-Security-Policy: ", "frame-ancestors 'none'", "X-Frame-Options: DENY",
                               "X-Content-Type-Options: nosniff", "Cache-Control: no-store"})
      EXPECT_NE(head.find(header), std::string::npos) << header << " missing in\n" << head;
  }
  EXPECT_EQ(replies["a"].status, 200u);
  // The port cell again assumes the first device got 22000.
  EXPECT_TRUE(has("a", ">emu-a1<") && has("a", ">22000<")) << replies["a"].body;
  // The angle brackets in the hostile id must come back as &lt; and &gt;.
  EXPECT_TRUE(has("a", "&lt;script&gt;alert(1)&lt;/script&gt;")) << replies["a"].body;
  EXPECT_FALSE(has("a", hostile)) << "unescaped";
  EXPECT_FALSE(has("a", "emu-b1")) << "another owner's device";
  EXPECT_TRUE(has("b", ">emu-b1<") && !has("b", "emu-a1") && !has("b", "alert")) << replies["b"].body;
  // A wrong or empty token gets 401 and no device rows or names.
  for (const char* which : {"wrong", "none"}) {
    EXPECT_EQ(replies[which].status, 401u) << which;
    EXPECT_FALSE(has(which, "emu-") || has(which, "alert") || has(which, "<td")) << replies[which].body;
  }
  expect_no_token(relay);
}

// Polls a count on the loop until it reaches `want` or `limit` passes.
asio::awaitable<bool> await_count(std::function<std::size_t()> count, std::size_t want,
                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count() < want && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return count() >= want;
}

TEST_F(ProductRelayService, WrongTokensFromOneAddressAreSlowedAndNoOneElseIs) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}});
  constexpr int ATTEMPTS = 100;
  // The first ALLOWED refusals from an address are answered without pause; every later one is
  // slowed.
  constexpr int ALLOWED = 10;  // the default of token-failures
  std::vector<unsigned> statuses;
  std::vector<std::chrono::steady_clock::duration> took;
  test::HttpsReply other_address, valid_page;
  std::string valid_error, valid_ack;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < ATTEMPTS; ++i) {
      // All 100 attempts start at once. Each records its reply's status and how long it took.
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            const test::HttpsReply reply = co_await test::https_exchange(LOCAL, relay.port(), WRONG_UPGRADE);
            took.push_back(std::chrono::steady_clock::now() - start);
            statuses.push_back(reply.status);
          },
          asio::detached);
    }
    // Every attempt has been decided; the slowed ones are waiting now.
    const std::function<std::size_t()> decided = [&] {
      return relay.count_events(event_named("refused", {{"address", "127.0.0.1"}}));
    };
    // Waiting for all 100 refusals to be logged means the 90 slowed ones are still pending while
    // the checks below run.
    const bool all_decided = co_await await_count(decided, ATTEMPTS, LONG);
    EXPECT_TRUE(all_decided);
    // This is the other address's first failure, so it must not be slowed (checked at 778).
    other_address = co_await test::https_exchange(OTHER_ADDRESS, relay.port(), WRONG_UPGRADE);
    const std::string serial = "emu-valid";
    {
      // Its connection must go with the scenario's loop.
      const test::AgentPeer valid_agent = co_await test::register_agent(relay.base(), serial, TOKEN_A);
      valid_error = valid_agent.error;
      valid_ack = valid_agent.ack;
    }
    const std::string post = test::token_post(TOKEN_A);
    // A valid post from the slowed address must be answered 200 and not slowed (checked at 782).
    valid_page = co_await test::https_exchange(LOCAL, relay.port(), post);
    const std::function<std::size_t()> answered = [&] { return statuses.size(); };
    // The test only ends after every slowed attempt has its answer.
    const bool all_answered = co_await await_count(answered, ATTEMPTS, LONG);
    EXPECT_TRUE(all_answered);
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401u), ATTEMPTS);
  // 10 unslowed refusals and 100 - 10 = 90 slowed ones.
  EXPECT_EQ(relay.count_events(event_named("refused", {{"address", "127.0.0.1"}, {"slowed", false}})), ALLOWED);
  EXPECT_EQ(relay.count_events(event_named("refused", {{"address", "127.0.0.1"}, {"slowed", true}})),
            ATTEMPTS - ALLOWED);
  // Each slowed answer must take at least 1 s, so at least 90 durations reach that.
  const auto slow = std::count_if(took.begin(), took.end(), [](auto d) { return d >= 1s; });
  EXPECT_GE(slow, ATTEMPTS - ALLOWED) << "answered before the pause was over";

  EXPECT_EQ(other_address.status, 401u) << other_address.error;
  EXPECT_EQ(relay.count_events(event_named("refused", {{"address", "127.0.0.2"}, {"slowed", false}})), 1u);
  EXPECT_EQ(valid_error, "");
  EXPECT_TRUE(wire::register_ack_port(valid_ack)) << valid_ack;
  EXPECT_EQ(valid_page.status, 200u);
  EXPECT_EQ(relay.count_events(event_named("answered", {{"method", "POST"}, {"slowed", true}})), 0u);
  expect_no_token(relay);
}

TEST_F(ProductRelayService, OneSourceAddressHoldsNoMoreThanItsShareOfConnections) {
  constexpr std::size_t CAP = 50;
  constexpr std::size_t FLOOD = 500;
  ProductRelayProcess relay(
      ProductRelayOptions{.tokens = {TOKEN_A}, .more_args = {"--connections-per-address", std::to_string(CAP)}});
  // Counts flood sockets whose pending read ended for any reason other than operation_aborted,
  // that is, by the relay's doing.
  std::size_t closed_by_relay = 0;
  std::size_t closed_when_counted = 0;
  test::HttpsReply other_address, after;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> flood;
    // 500 plain TCP connects with no TLS, each kept in flood so it stays open.
    for (std::size_t i = 0; i < FLOOD; ++i) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
      boost::system::error_code ec;
      co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), relay.port()},
                                     asio::redirect_error(asio::use_awaitable, ec));
      // A failed connect is skipped, but 814 then expects all 500 to have connected: the relay
      // accepts first and closes afterwards.
      if (ec) continue;
      flood.push_back(socket);
      asio::co_spawn(
          executor,
          [socket, &closed_by_relay]() -> asio::awaitable<void> {
            char byte = 0;
            boost::system::error_code read_error;
            co_await socket->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, read_error));
            if (read_error != asio::error::operation_aborted) ++closed_by_relay;
          },
          asio::detached);
    }
    EXPECT_EQ(flood.size(), FLOOD);
    const std::function<std::size_t()> closed = [&] { return closed_by_relay; };
    // With CAP = 50, at least 500 - 50 = 450 must be closed by the relay.
    const bool reached = co_await await_count(closed, FLOOD - CAP, LONG);
    EXPECT_TRUE(reached);
    closed_when_counted = closed_by_relay;
    other_address = co_await test::https_exchange(OTHER_ADDRESS, relay.port(), GET_PAGE);
    // Our own closes end the pending reads with operation_aborted, so they are not counted at 810.
    for (const auto& socket : flood) socket->close();
    // The relay notices the closes in its own time; the address is let in
    // again once it has.
    asio::steady_timer retry(executor);
    for (int attempt = 0; attempt < 300 && after.status != 200; ++attempt) {
      after = co_await test::https_exchange(LOCAL, relay.port(), GET_PAGE);
      retry.expires_after(100ms);
      // Sleeps only after a failed try, so a success ends the loop at once.
      if (after.status != 200) co_await retry.async_wait(asio::use_awaitable);
    }
  });
  ASSERT_TRUE(finished);
  // The ones let in wait for a TLS handshake, which HANDSHAKE_DEADLINE (10 s)
  // would end on a very slow machine: hence at least, not exactly.
  EXPECT_GE(closed_when_counted, FLOOD - CAP);
  EXPECT_EQ(other_address.status, 200u) << other_address.error;
  EXPECT_EQ(after.status, 200u) << after.error;
  const auto limit = relay.wait_for(event_named("limit", {{"limit", "connections-per-address"}}), SHORT);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->value("address", ""), "127.0.0.1");
  EXPECT_EQ(limit->value("value", 0u), CAP);
  // The limit line appears once each time the cap is reached, not once per refused connection, so
  // fewer than 10 lines.
  EXPECT_LT(relay.count_events(event_named("limit")), 10u) << "one line per time the cap is reached";
}

std::size_t resident_kib(pid_t pid) {
  // Reads the relay's VmRSS line in kB; stoul skips the padding and stops at " kB".
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  // Returns 0 when the line is absent, which makes the ASSERT_GT at 903 fail.
  return 0;
}

TEST_F(ProductRelayService, AClientThatNeverReadsCostsTheRelayNoMemory) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}});
  // 512 KiB messages up to 256 MiB in total, which is 512 messages.
  constexpr std::size_t MESSAGE = 512 * 1024;
  constexpr std::size_t TOTAL = 256u * 1024 * 1024;
  std::size_t sent = 0;
  std::size_t base_kib = 0;
  std::size_t peak_kib = 0;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "emu-stream", TOKEN_A);
    auto data = co_await test::open_ready(relay.base(), "emu-stream", TOKEN_A);
    auto client = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, TOKEN_A));
    if (!agent.connection || !data.connection || !client.connection) {
      ADD_FAILURE() << agent.error << data.error << client.error;
      co_return;
    }
    co_await relay_send(*client.connection, RelayMessageKind::binary, "shell:cat /dev/zero");
    const RelayItem first = co_await relay_receive(*data.connection);
    EXPECT_EQ(first.kind, RelayItemKind::binary);
    // The baseline is taken once the carry exists, so only growth from the unread stream is
    // measured.
    base_kib = resident_kib(relay.pid());
    RelayConnection& device = *data.connection;
    auto sending = std::make_shared<bool>(true);
    asio::co_spawn(
        executor,
        [&device, &sent, sending]() -> asio::awaitable<void> {
          const std::string chunk(MESSAGE, 'z');
          while (sent < TOTAL) {
            const Error error = co_await relay_send(device, RelayMessageKind::binary, chunk);
            if (error) break;
            sent += chunk.size();
          }
          *sending = false;
        },
        asio::detached);
    // Until the device host is held up: three seconds without a message
    // going out, or everything sent (which only a relay that buffers allows).
    asio::steady_timer poll(executor);
    std::size_t last = 0;
    int quiet = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Stops when the sender finishes, after 30 polls of 100 ms (3 s) with no progress, or after
    // 120 s.
    while (*sending && quiet < 30 && std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(100ms);
      co_await poll.async_wait(asio::use_awaitable);
      peak_kib = std::max(peak_kib, resident_kib(relay.pid()));
      // Counts consecutive polls with no change, and resets to 0 on any progress.
      quiet = sent == last ? quiet + 1 : 0;
      last = sent;
    }
    // Aborting both ends releases the stalled send so the scenario can finish.
    relay_abort(*client.connection);
    relay_abort(device);
  });
  ASSERT_TRUE(finished);
  EXPECT_LT(sent, TOTAL) << "the relay took everything a reader never read";
  ASSERT_GT(base_kib, 0u);
  // The peak may exceed the baseline by at most 64 * 1024 KiB = 64 MiB, a quarter of the 256 MiB
  // that could be sent.
  EXPECT_LT(peak_kib, base_kib + 64 * 1024) << "from " << base_kib << " KiB";
  // Stored as a property in gtest's report, so the growth is visible even when the test passes.
  RecordProperty("relay_rss_growth_kib", static_cast<int>(peak_kib - base_kib));
}

TEST_F(ProductRelayService, IdleAgentsAndShellsOutliveTheIdleLimitThatEndsSilentConnections) {
  // With a 1 s ping period, each silent ready connection below is ended within a few seconds.
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}, .more_args = {"--idle-ping-seconds", "1"}});
  constexpr std::size_t SILENT = 3;  // each lasts two idle periods
  std::vector<std::string> seen;
  bool agent_ended = false;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "emu-idle", TOKEN_A);
    auto data = co_await test::open_ready(relay.base(), "emu-idle", TOKEN_A);
    auto client = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, TOKEN_A));
    if (!agent.connection || !data.connection || !client.connection) {
      ADD_FAILURE() << agent.error << data.error << client.error;
      co_return;
    }
    // The agent keeps a read pending, as the device host does: pings get
    // their answer.
    RelayConnection& agent_connection = *agent.connection;
    // Keeps a read pending on the agent so its pings are answered. agent_ended becomes true only
    // when a read reports an error.
    asio::co_spawn(
        executor,
        [&agent_connection, &agent_ended]() -> asio::awaitable<void> {
          std::string error;
          for (;;) {
            co_await test::next_text(agent_connection, error);
            if (!error.empty()) break;
          }
          agent_ended = true;
        },
        asio::detached);
    // Opens the shell: its first message reaches the device before the quiet begins.
    co_await relay_send(*client.connection, RelayMessageKind::binary, "shell:");
    {
      const RelayItem got = co_await relay_receive(*data.connection);
      seen.push_back(std::string(got.payload));
    }
    // The shell now sits idle, neither side reading: a ping would go
    // unanswered and end it. Ready connections that read nothing are ended,
    // one after the other, which is how long the quiet lasts.
    std::vector<test::RelayConnectResult> silent;
    // Counts closes of ready (adb-agent) connections that ended in error, which is how an
    // unanswered ping ends them.
    const std::function<std::size_t()> silent_ended = [&] {
      return relay.count_events(event_named("closed", {{"role", "adb-agent"}, {"how", "error"}}));
    };
    // Each silent connection is opened only after the previous one has ended, so the shell sits
    // idle through three endings in a row.
    for (std::size_t i = 1; i <= SILENT; ++i) {
      test::RelayConnectResult opened = co_await test::open_ready(relay.base(), "emu-idle", TOKEN_A);
      silent.push_back(std::move(opened));
      const bool ended = co_await await_count(silent_ended, i, LONG);
      EXPECT_TRUE(ended);
    }
    // After the quiet, the shell must still carry in both directions.
    co_await relay_send(*data.connection, RelayMessageKind::binary, "$ ");
    {
      const RelayItem got = co_await relay_receive(*client.connection);
      seen.push_back(std::string(got.payload));
    }
    co_await relay_send(*client.connection, RelayMessageKind::binary, "exit");
    {
      const RelayItem got = co_await relay_receive(*data.connection);
      seen.push_back(std::string(got.payload));
    }
    // Checked before the scenario's end closes everything.
    EXPECT_FALSE(agent_ended);
    // Exactly the three silent connections were ended, and neither the agent nor the client was
    // closed.
    EXPECT_EQ(relay.count_events(event_named("closed", {{"role", "adb-agent"}, {"how", "error"}})), SILENT)
        << relay.output();
    EXPECT_EQ(relay.count_events(event_named("closed", {{"role", "agent"}})), 0u) << relay.output();
    EXPECT_EQ(relay.count_events(event_named("closed", {{"role", "adb-client"}})), 0u) << relay.output();
  });
  ASSERT_TRUE(finished);
  // The shell's three messages arrived in order despite the idle periods.
  EXPECT_EQ(seen, (std::vector<std::string>{"shell:", "$ ", "exit"}));
}

}  // namespace
}  // namespace zorvane
