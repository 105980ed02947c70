// zorvane-relay as a service on the internet: its state file against kill -9,
// its config file, certificates renewed under open connections, the device
// page, and the limits that hold off hostile clients.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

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
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "relay/relay_wire.hpp"
#include "support/carry_peers.hpp"
#include "support/product_relay_process.hpp"
#include "support/raw_https.hpp"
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

constexpr auto SHORT = 10s;
constexpr auto LONG = 60s;
const std::string TOKEN_A = "service-owner-a-93be1f";
const std::string TOKEN_B = "service-owner-b-2c7d05";

class ProductRelayService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }

  static void expect_no_token(const ProductRelayProcess& relay) {
    const std::string output = relay.output();
    for (const std::string& token : {TOKEN_A, TOKEN_B, std::string("wrong-token-x")})
      EXPECT_EQ(output.find(token), std::string::npos) << "token " << token << " in:\n" << output;
  }
};

// Waits on the loop for a relay event, so that the scenario's other tasks
// (which answer the relay's pings) go on meanwhile.
asio::awaitable<bool> await_event(const ProductRelayProcess& relay, test::EventMatch match,
                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (relay.count_events(match) > 0) co_return true;
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return relay.count_events(match) > 0;
}

int exit_code(const ChildOutput& out) { return out.ran && WIFEXITED(out.exit_status) ? WEXITSTATUS(out.exit_status) : -1; }

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ProductRelayService, EveryStartAfterAKillReadsAWholeTable) {
  test::TempDir dir;
  const std::string state = dir.file("ports.json");
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}, .state_file = state});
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
      auto done = std::make_shared<int>(0);
      for (int i = 0; i < AT_ONCE; ++i) {
        const std::string serial = "r" + std::to_string(round) + "-" + std::to_string(i);
        asio::co_spawn(
            executor,
            [&relay, &acked, serial, done]() -> asio::awaitable<void> {
              test::AgentPeer agent = co_await test::register_agent(relay.base(), serial, TOKEN_A);
              ++*done;
              if (!agent.error.empty()) co_return;
              const auto port = register_ack_port(agent.ack);
              if (port) acked[serial] = std::stoi(*port);
              // Held open until the loop ends, as a device host would.
              std::string ignored;
              co_await test::next_text(*agent.connection, ignored);
            },
            asio::detached);
      }
      asio::steady_timer poll(executor);
      while (*done < kill_after + 1 && *done < AT_ONCE) {
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      relay.restart(SIGKILL);
    }, 60s);
    // The restart above has read the file (a damaged one stops the start).
    const json table = json::parse(read_whole(state), nullptr, false);
    ASSERT_TRUE(table.is_object()) << "round " << round << ": " << read_whole(state);
    std::map<std::string, int> on_disk;
    for (const json& entry : table["ports"]) on_disk[entry["deviceId"]] = entry["port"];
    for (const auto& [serial, port] : acked) {
      ASSERT_TRUE(on_disk.count(serial)) << "round " << round << ": " << serial << " was acked, then forgotten";
      ASSERT_EQ(on_disk[serial], port) << serial;
    }
  }
  EXPECT_GE(acked.size(), static_cast<std::size_t>(ROUNDS));
  // What killed writes left behind is cleared at the next start.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ports.json.")) << entry.path();
  expect_no_token(relay);
}

TEST_F(ProductRelayService, ConfigFileOptionsWinAndCheckSaysWhy) {
  test::TempDir dir;
  const std::string cert = test::test_cert_path("localhost.pem");
  const std::string key = test::test_cert_path("localhost.key");
  test::write_file(dir.file("tokens"), TOKEN_A + "\n");
  test::write_file(dir.file("good.conf"), "# relay\n\ncert = " + cert + "\nkey = " + key + "\ntokens = " +
                                              dir.file("tokens") + "\nlisten = 127.0.0.1:0\nports-per-token = 5\n");
  test::write_file(dir.file("bad.conf"), "cert = " + cert + "\n\nports-per-token = many\n");
  const std::string good = dir.file("good.conf");
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string says;  // in stdout when 0, in the one stderr line otherwise
  } cases[] = {
      {"a whole config file", {"--config", good, "--check"}, 0, "configuration ok"},
      {"an option over the file", {"--config", good, "--ports-per-token", "0", "--check"}, 2, "--ports-per-token"},
      {"a bad value, with file, line and name", {"--config", dir.file("bad.conf"), "--check"}, 2,
       dir.file("bad.conf") + ":3: ports-per-token"},
      {"a named config file that is missing", {"--config", dir.file("none.conf"), "--check"}, 2, dir.file("none.conf")},
      {"a key of another certificate", {"--config", good, "--key", test::test_cert_path("wronghost.key"), "--check"}, 2,
       "does not match"},
      {"tokens checked too", {"--config", good, "--tokens", dir.file("none"), "--check"}, 2, dir.file("none")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildOutput out = test::run_product_relay(c.args);
    EXPECT_EQ(exit_code(out), c.status) << out.stderr_text;
    if (c.status == 0) {
      EXPECT_EQ(out.stdout_text, c.says + "\n");
    } else {
      EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1) << out.stderr_text;
      EXPECT_NE(out.stderr_text.find(c.says), std::string::npos) << out.stderr_text;
    }
  }
}

// The certificate a new handshake gets, as DER.
asio::awaitable<std::string> served_certificate(std::uint16_t port) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(co_await asio::this_coro::executor, tls);
  boost::system::error_code ec;
  co_await stream.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "handshake failed: " + ec.message();
  X509* peer = SSL_get1_peer_certificate(stream.native_handle());
  unsigned char* der = nullptr;
  const int size = i2d_X509(peer, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  X509_free(peer);
  co_return bytes;
}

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
  const auto install = [&](const std::string& cert_stem, const std::string& key_stem) {
    // Renamed into place, as renewal tools do.
    test::write_file(cert + ".new", read_whole(test::test_cert_path(cert_stem + ".pem")));
    test::write_file(key + ".new", read_whole(test::test_cert_path(key_stem + ".key")));
    std::filesystem::rename(cert + ".new", cert);
    std::filesystem::rename(key + ".new", key);
  };
  install("localhost", "localhost");
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A}, .cert_file = cert, .key_file = key});
  const std::string first = certificate_der(test::test_cert_path("localhost.pem"));
  const std::string second = certificate_der(test::test_cert_path("wronghost.pem"));
  ASSERT_NE(first, second);

  std::vector<std::string> seen;  // what each step got
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "emu-cert", TOKEN_A);
    EXPECT_EQ(agent.error, "");
    auto data = co_await test::open_ready(relay.base(), "emu-cert", TOKEN_A);
    auto client = co_await relay_connect(adb_client_url(relay.base(), 22000, TOKEN_A));
    if (!data.connection || !client.connection) {
      ADD_FAILURE() << data.error << client.error;
      co_return;
    }
    co_await relay_send(*client.connection, RelayMessageKind::binary, "before");
    RelayItem item = co_await relay_receive(*data.connection);
    seen.push_back(std::string(item.payload));
    seen.push_back(co_await served_certificate(relay.port()) == first ? "first" : "other");

    install("wronghost", "wronghost");
    ::kill(relay.pid(), SIGHUP);
    EXPECT_TRUE(co_await await_event(relay, event_named("certificate-reloaded", {{"cause", "SIGHUP"}}), LONG));
    seen.push_back(co_await served_certificate(relay.port()) == second ? "second" : "other");
    // The carry that began with the first pair goes on, both ways.
    co_await relay_send(*data.connection, RelayMessageKind::binary, "after");
    item = co_await relay_receive(*client.connection);
    seen.push_back(std::string(item.payload));
    co_await relay_send(*client.connection, RelayMessageKind::binary, "again");
    item = co_await relay_receive(*data.connection);
    seen.push_back(std::string(item.payload));

    // A pair that does not match keeps the one in use.
    install("localhost", "wronghost");
    ::kill(relay.pid(), SIGHUP);
    EXPECT_TRUE(co_await await_event(relay, event_named("certificate-kept", {{"cause", "SIGHUP"}}), LONG));
    seen.push_back(co_await served_certificate(relay.port()) == second ? "second" : "other");

    // A good pair is picked up from the files alone.
    install("localhost", "localhost");
    EXPECT_TRUE(co_await await_event(relay, event_named("certificate-reloaded", {{"cause", "file changed"}}), LONG));
    seen.push_back(co_await served_certificate(relay.port()) == first ? "first" : "other");
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "first", "second", "after", "again", "second", "first"}));
  const auto kept = relay.wait_for(event_named("certificate-kept"), SHORT);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->value("reason", "").find("does not match"), std::string::npos) << kept->dump();
  EXPECT_EQ(relay.count_events(event_named("closed")), 0u) << relay.output();
}

TEST_F(ProductRelayService, TheDevicePageListsOnlyThePostedTokensDevicesEscaped) {
  ProductRelayProcess relay(ProductRelayOptions{.tokens = {TOKEN_A, TOKEN_B}});
  const std::string hostile = "<script>alert(1)</script>";
  std::map<std::string, test::HttpsReply> replies;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer a1 = co_await test::register_agent(relay.base(), "emu-a1", TOKEN_A);
    test::AgentPeer a2 = co_await test::register_agent(relay.base(), hostile, TOKEN_A);
    test::AgentPeer b1 = co_await test::register_agent(relay.base(), "emu-b1", TOKEN_B);
    EXPECT_EQ(a1.error + a2.error + b1.error, "");
    replies["get"] = co_await test::https_exchange("127.0.0.1", relay.port(),
                                                   "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    replies["a"] = co_await test::https_exchange("127.0.0.1", relay.port(), test::token_post(TOKEN_A));
    replies["b"] = co_await test::https_exchange("127.0.0.1", relay.port(), test::token_post(TOKEN_B));
    replies["wrong"] = co_await test::https_exchange("127.0.0.1", relay.port(), test::token_post("wrong-token-x"));
    replies["none"] = co_await test::https_exchange("127.0.0.1", relay.port(), test::token_post(""));
  });
  ASSERT_TRUE(finished);
  const auto has = [&](const char* which, const std::string& text) {
    return replies[which].body.find(text) != std::string::npos;
  };
  EXPECT_EQ(replies["get"].status, 200u) << replies["get"].error;
  EXPECT_TRUE(has("get", "name=\"token\"") && has("get", "method=\"post\"")) << replies["get"].body;
  for (const char* which : {"get", "a", "wrong"}) {
    SCOPED_TRACE(which);
    const std::string& head = replies[which].head;
    for (const char* header : {"Content-Security-Policy: ", "frame-ancestors 'none'", "X-Frame-Options: DENY",
                               "X-Content-Type-Options: nosniff", "Cache-Control: no-store"})
      EXPECT_NE(head.find(header), std::string::npos) << header << " missing in\n" << head;
  }
  EXPECT_EQ(replies["a"].status, 200u);
  EXPECT_TRUE(has("a", ">emu-a1<") && has("a", ">22000<")) << replies["a"].body;
  EXPECT_TRUE(has("a", "&lt;script&gt;alert(1)&lt;/script&gt;")) << replies["a"].body;
  EXPECT_FALSE(has("a", hostile)) << "unescaped";
  EXPECT_FALSE(has("a", "emu-b1")) << "another owner's device";
  EXPECT_TRUE(has("b", ">emu-b1<") && !has("b", "emu-a1") && !has("b", "alert")) << replies["b"].body;
  for (const char* which : {"wrong", "none"}) {
    EXPECT_EQ(replies[which].status, 401u) << which;
    EXPECT_FALSE(has(which, "emu-") || has(which, "alert") || has(which, "<td")) << replies[which].body;
  }
  expect_no_token(relay);
}

}  // namespace
}  // namespace zorvane
