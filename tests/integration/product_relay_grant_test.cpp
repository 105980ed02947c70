// Grants on zorvane-relay, played with the app's own relay client: made and
// revoked over a device's agent connection, reaching that one device only,
// refused as a token anywhere, ending their connections when revoked or run
// out (close code, then 410 for new ones), kept across a restart as digests.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "wire/grant_messages.hpp"
#include "wire/relay_protocol.hpp"
#include "support/carry_peers.hpp"
#include "support/product_relay_fixture.hpp"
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
const std::string TOKEN = "grant-owner-7c1f42";

// One-shot SHA-256 as lowercase hex, used to derive the expected grant id and to find the digest
// in the state file.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += "0123456789abcdef"[digest[i] >> 4], out += "0123456789abcdef"[digest[i] & 15];
  return out;
}

// Sends a grant request on the agent connection and reads until its answer
// (the relay's "grants" lists in between are skipped).
asio::awaitable<wire::GrantAnswer> ask(RelayConnection& agent, const std::string& message, std::uint64_t request) {
  // Request ids tie an answer to its request; the grants lists the relay sends in between are read
  // and dropped.
  co_await relay_send(agent, RelayMessageKind::text, message);
  for (;;) {
    std::string error;
    const std::string text = co_await test::next_text(agent, error);
    // Empty text means the agent connection ended; the answer then has request 0 and an error, so
    // callers fail instead of waiting forever.
    if (text.empty()) co_return wire::GrantAnswer{.request = 0, .error = "agent ended: " + error};
    const wire::GrantNews news = wire::parse_grant_news(text);
    // Answers carrying another request id are skipped as well.
    if (news.answer && news.answer->request == request) co_return *news.answer;
  }
}

asio::awaitable<std::string> next_item(RelayConnection& connection) {
  const RelayItem item = co_await relay_receive(connection);
  switch (item.kind) {
    case RelayItemKind::binary: co_return "binary:" + std::string(item.payload);
    case RelayItemKind::text: co_return "text:" + std::string(item.payload);
    case RelayItemKind::end: co_return "end";
    // Unlike the carry tests, the error's text is kept so the refusal checks can look for its
    // status.
    case RelayItemKind::error: co_return "error:" + error_text(item.error);
  }
  co_return "?";
}

// Every test must call start, since TearDown dereferences `relay`.
class ProductRelayGrant : public test::ProductRelayTest {
 protected:
  void TearDown() override {
    expect_no_token(*relay, {TOKEN});
    // The grant code is checked only once a test has made one.
    if (!code.empty()) expect_no_token(*relay, {code});
  }

  // The owner token is set here, replacing any tokens the caller passed in the options.
  void start(ProductRelayOptions options = {}) {
    options.tokens = {TOKEN};
    relay = std::make_unique<ProductRelayProcess>(std::move(options));
  }

  std::unique_ptr<ProductRelayProcess> relay;
  std::string code;  // the grant's, once made: never in the relay's output
};

TEST_F(ProductRelayGrant, ReachesItsOneDeviceAndIsNoTokenAnywhere) {
  start();
  wire::GrantAnswer made, bad_seconds, bad_number, bad_revoke, unknown_revoke;
  std::string via_grant, page_grant, page_token, errors;
  std::string as_agent, as_client_token, with_port, wrong_code;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    // Two devices, but only A gets a ready data connection, so bytes reaching it prove where the
    // grant leads.
    test::AgentPeer a = co_await test::register_agent(relay->base(), "dev-a", TOKEN);
    test::AgentPeer b = co_await test::register_agent(relay->base(), "dev-b", TOKEN);
    auto data_a = co_await test::open_ready(relay->base(), "dev-a", TOKEN);
    if (!a.connection || !b.connection || !data_a.connection) {
      errors = a.error + b.error + data_a.error;
      co_return;
    }
    made = co_await ask(*a.connection, wire::grant_make_message(1, 3600), 1);
    code = made.code;
    // Bad requests get an error answer and change nothing.
    bad_seconds = co_await ask(*a.connection, wire::grant_make_message(2, 0), 2);
    bad_number = co_await ask(*a.connection, R"({"type":"grant-make","request":3,"seconds":"1h"})", 3);
    bad_revoke = co_await ask(*a.connection, R"({"type":"grant-revoke","request":4,"id":"XYZ"})", 4);
    // Another device's agent cannot revoke A's grant.
    unknown_revoke = co_await ask(*b.connection, wire::grant_revoke_message(5, made.grant.id), 5);

    // The URL carries only the code; the relay has to find dev-a from it.
    auto client = co_await test::connect_relay(wire::adb_client_grant_url(relay->base(), code));
    if (!client.connection) {
      errors = client.error;
      co_return;
    }
    co_await relay_send(*client.connection, RelayMessageKind::binary, "000chost:version");
    via_grant = co_await next_item(*data_a.connection);

    // The code is no token: not for an agent, not for a client naming B's port.
    as_agent = (co_await test::connect_relay(wire::agent_url(relay->base(), "dev-c", code))).error;
    as_client_token = (co_await test::connect_relay(wire::adb_client_url(relay->base(), 22001, code))).error;
    with_port = (co_await test::connect_relay(wire::adb_client_grant_url(relay->base(), code) + "&port=22001")).error;
    wrong_code = (co_await test::connect_relay(wire::adb_client_grant_url(relay->base(), "0badc0de"))).error;
    // The token page must show a grant only its own device, while the owner token sees B too.
    page_grant = (co_await test::https_exchange("127.0.0.1", relay->port(), test::token_post(code))).body;
    page_token = (co_await test::https_exchange("127.0.0.1", relay->port(), test::token_post(TOKEN))).body;
  });
  ASSERT_TRUE(finished);
  ASSERT_EQ(errors, "");
  EXPECT_EQ(made.error, "");
  // 32 hex characters are 128 bits.
  EXPECT_GE(made.code.size(), 32u);  // at least 128 bits in hex
  // The id is the first 8 hex characters of the code's SHA-256, so records can name a grant
  // without its code.
  EXPECT_EQ(made.grant.id, sha256_hex(made.code).substr(0, 8));
  EXPECT_NE(bad_seconds.error, "");
  EXPECT_NE(bad_number.error, "");
  EXPECT_NE(bad_revoke.error, "");
  EXPECT_NE(unknown_revoke.error, "");
  EXPECT_EQ(via_grant, "binary:000chost:version");
  EXPECT_NE(as_agent.find("401"), std::string::npos) << as_agent;
  EXPECT_NE(as_client_token.find("401"), std::string::npos) << as_client_token;
  EXPECT_NE(with_port.find("400"), std::string::npos) << with_port;
  EXPECT_NE(wrong_code.find("401"), std::string::npos) << wrong_code;
  EXPECT_NE(page_grant.find("dev-a"), std::string::npos);
  EXPECT_EQ(page_grant.find("dev-b"), std::string::npos);
  EXPECT_NE(page_token.find("dev-b"), std::string::npos);
  const std::string id = made.grant.id;
  EXPECT_TRUE(relay->wait_for_event(event_named("grant-made", {{"grant", id}, {"deviceId", "dev-a"}}), SHORT));
  EXPECT_TRUE(relay->wait_for_event(
      event_named("grant-used", {{"grant", id}, {"deviceId", "dev-a"}, {"address", "127.0.0.1"}}), SHORT));
  // Failed guesses count as wrong tokens: one more than allowed is slowed.
  EXPECT_EQ(relay->count_events(event_named("grant-made")), 1u);
  // The four refused connection attempts; the token-page request with the code is not counted
  // here.
  EXPECT_EQ(relay->count_events(event_named("grant-refused")), 4u);
}

TEST_F(ProductRelayGrant, RevokeEndsACarryAtOnceAndNewConnectionsHear410) {
  start();
  std::string client_end, again, errors;
  std::uint64_t streamed = 0;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    test::AgentPeer a = co_await test::register_agent(relay->base(), "dev-a", TOKEN);
    auto data_a = co_await test::open_ready(relay->base(), "dev-a", TOKEN);
    if (!a.connection || !data_a.connection) co_return;
    const wire::GrantAnswer made = co_await ask(*a.connection, wire::grant_make_message(1, 3600), 1);
    code = made.code;
    auto client = co_await test::connect_relay(wire::adb_client_grant_url(relay->base(), code));
    if (!client.connection) {
      errors = client.error;
      co_return;
    }
    co_await relay_send(*client.connection, RelayMessageKind::binary, "start");
    // Waiting for "start" on the device side confirms the carry is paired before the stream
    // begins.
    co_await next_item(*data_a.connection);
    // The device streams without end, faster than the client reads; the
    // task owns its end of the connection.
    std::shared_ptr<RelayConnection> device(std::move(data_a.connection));
    asio::co_spawn(executor, [device]() -> asio::awaitable<void> {
      const std::string chunk(256 * 1024, 'x');
      for (;;) {
        const Error sent = co_await relay_send(*device, RelayMessageKind::binary, chunk);
        // The stream stops only when a send fails, after the relay ends this side or the abort at
        // the end of the scenario.
        if (sent) break;
      }
    }, asio::detached);
    // Up to 8 messages are read so that `streamed` shows bytes were flowing before the revocation.
    for (int i = 0; i < 8; ++i) {
      const RelayItem item = co_await relay_receive(*client.connection);
      if (item.kind != RelayItemKind::binary) break;
      streamed += item.payload.size();
    }
    // The revocation's answer is awaited before draining the client.
    co_await ask(*a.connection, wire::grant_revoke_message(2, made.grant.id), 2);
    // Binary messages already under way are drained; the first item that is not binary is how the
    // client's connection ended.
    for (;;) {
      const std::string item = co_await next_item(*client.connection);
      if (item.rfind("binary:", 0) != 0) {
        client_end = item;
        break;
      }
    }
    // A new connection with the revoked code must be refused with 410.
    again = (co_await test::connect_relay(wire::adb_client_grant_url(relay->base(), code))).error;
    relay_abort(*device);
  });
  ASSERT_TRUE(finished);
  ASSERT_EQ(errors, "");
  EXPECT_GT(streamed, 0u);
  EXPECT_NE(client_end, "") << "the client's connection went on";
  EXPECT_NE(again.find("410 Grant revoked"), std::string::npos) << again;
  // closed of 1 is the one carry this grant had open.
  EXPECT_TRUE(relay->wait_for_event(event_named("grant-revoked", {{"closed", 1}}), SHORT)) << relay->output();
  EXPECT_TRUE(relay->wait_for_event(event_named("refused", {{"status", 410}}), SHORT));
}

TEST_F(ProductRelayGrant, ExpiresAndSurvivesARestartAsDigests) {
  test::TempDir dir;
  const std::string state = dir.file("state.json");
  start({.state_file = state});
  std::string short_code, expired, after_restart, errors;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer a = co_await test::register_agent(relay->base(), "dev-a", TOKEN);
    if (!a.connection) co_return;
    // A 1-second grant, which the wait for grant-expired below outlasts.
    short_code = (co_await ask(*a.connection, wire::grant_make_message(1, 1), 1)).code;
    code = (co_await ask(*a.connection, wire::grant_make_message(2, 3600), 2)).code;
  });
  ASSERT_TRUE(finished);
  ASSERT_TRUE(relay->wait_for_event(event_named("grant-expired"), SHORT)) << relay->output();
  // After the restart the relay knows its grants only from the state file, so both answers below
  // come from what it stored.
  relay->restart();
  const bool again = test::run_scenario([&]() -> asio::awaitable<void> {
    expired = (co_await test::connect_relay(wire::adb_client_grant_url(relay->base(), short_code))).error;
    auto kept = co_await test::connect_relay(wire::adb_client_grant_url(relay->base(), code));
    after_restart = kept.connection ? "open" : kept.error;
  });
  ASSERT_TRUE(again);
  EXPECT_NE(expired.find("410 Grant expired"), std::string::npos) << expired;
  EXPECT_EQ(after_restart, "open");
  std::ifstream file(state);
  std::stringstream text;
  text << file.rdbuf();
  // Neither code may appear in the state file, but the long grant's digest must.
  EXPECT_EQ(text.str().find(code), std::string::npos);
  EXPECT_EQ(text.str().find(short_code), std::string::npos);
  EXPECT_NE(text.str().find(sha256_hex(code)), std::string::npos);
  // TearDown checks only `code`, so the short grant's code is checked here.
  if (!short_code.empty()) expect_no_token(*relay, {short_code});
}

TEST_F(ProductRelayGrant, HoldsAtMostAHundredLiveGrantsPerDevice) {
  start();
  std::string last_error, other_device;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer a = co_await test::register_agent(relay->base(), "dev-a", TOKEN);
    test::AgentPeer b = co_await test::register_agent(relay->base(), "dev-b", TOKEN);
    if (!a.connection || !b.connection) co_return;
    // Request ids 1 to 100; any error before the hundredth grant stops the scenario early.
    for (std::uint64_t i = 1; i <= 100; ++i) {
      const auto answer = co_await ask(*a.connection, wire::grant_make_message(i, 60), i);
      if (!answer.error.empty()) {
        last_error = "early: " + answer.error;
        co_return;
      }
    }
    // The 101st live grant of dev-a must be refused.
    last_error = (co_await ask(*a.connection, wire::grant_make_message(101, 60), 101)).error;
    // The limit is per device: B's first grant must still succeed.
    other_device = (co_await ask(*b.connection, wire::grant_make_message(1, 60), 1)).error;
  });
  ASSERT_TRUE(finished);
  EXPECT_NE(last_error.find("100 live grants"), std::string::npos) << last_error;
  EXPECT_EQ(other_device, "");
}

}  // namespace
}  // namespace zorvane
