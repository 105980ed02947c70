// zorvane-relay with several loops, where the two connections of a grant's
// carry or of a reverse stream sit on different threads: a revocation made
// on the agent's loop ends every connection of the grant on theirs, and
// reverse streams pair with ready connections of other loops (kept ones, and
// one that a waiting stream is handed) and carry intact both ways.
//
// The relay deals accepted connections to its loops in turn, so with three
// loops the connections below, opened one after another, land on different
// ones: that order is what each scenario relies on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/loop_signal.hpp"
#include "wire/grant_messages.hpp"
#include "wire/relay_protocol.hpp"
#include "support/carry_peers.hpp"
#include "support/product_relay_fixture.hpp"
#include "support/product_relay_process.hpp"
#include "support/relay_process.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::event_named;
using test::ProductRelayOptions;
using test::ProductRelayProcess;

constexpr auto SHORT = 10s;
const std::string TOKEN = "loops-owner-93be20";
constexpr std::size_t CHUNK = 16384;

// Bytes that differ per seed and repeat nowhere near a chunk.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// Tasks of one scenario that the scenario waits for.
struct Join {
  Join(const asio::any_io_executor& executor, int count) : left(count), signal(executor) {}
  int left;
  LoopSignal signal;
  void done() {
    --left;
    signal.notify();
  }
  asio::awaitable<void> wait() {
    while (left > 0) co_await signal.wait();
  }
};

// "binary:<payload>", "text:<payload>", "end" or "error".
asio::awaitable<std::string> next_item(RelayConnection& connection) {
  const RelayItem item = co_await relay_receive(connection);
  switch (item.kind) {
    case RelayItemKind::binary: co_return "binary:" + std::string(item.payload);
    case RelayItemKind::text: co_return "text:" + std::string(item.payload);
    case RelayItemKind::end: co_return "end";
    case RelayItemKind::error: co_return "error";
  }
  co_return "?";
}

// Reads until the connection ends; what ended it.
asio::awaitable<std::string> read_to_end(RelayConnection& connection) {
  for (;;) {
    std::string item = co_await next_item(connection);
    if (!item.starts_with("binary:")) co_return item;
  }
}

asio::awaitable<std::string> send_all(RelayConnection& connection, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += CHUNK) {
    const Error sent =
        co_await relay_send(connection, RelayMessageKind::binary, std::string_view(bytes).substr(at, CHUNK));
    if (sent) co_return error_text(sent);
  }
  co_return "";
}

// Binary messages until `size` bytes have come, or what came instead.
asio::awaitable<std::string> receive_bytes(RelayConnection& connection, std::size_t size) {
  std::string got;
  while (got.size() < size) {
    const RelayItem item = co_await relay_receive(connection);
    if (item.kind != RelayItemKind::binary) co_return got + "<ended>";
    got += item.payload;
  }
  co_return got;
}

asio::awaitable<wire::GrantAnswer> ask(RelayConnection& agent, const std::string& message, std::uint64_t request) {
  co_await relay_send(agent, RelayMessageKind::text, message);
  for (;;) {
    std::string error;
    const std::string text = co_await test::next_text(agent, error);
    if (text.empty()) co_return wire::GrantAnswer{.request = 0, .error = "agent ended: " + error};
    const wire::GrantNews news = wire::parse_grant_news(text);
    if (news.answer && news.answer->request == request) co_return *news.answer;
  }
}

class ProductRelayLoops : public test::ProductRelayTest {
 protected:
  void TearDown() override {
    expect_no_token(relay, {TOKEN});
    if (!code.empty()) expect_no_token(relay, {code});
  }

  ProductRelayProcess relay{ProductRelayOptions{.tokens = {TOKEN}, .more_args = {"--threads", "3"}}};
  std::string code;  // the grant's, once made
};

TEST_F(ProductRelayLoops, ARevokedGrantEndsItsCarriesOnEveryLoop) {
  constexpr int CLIENTS = 3;
  ASSERT_TRUE(relay.wait_for_event(event_named("listening", {{"threads", 3}}), SHORT));
  std::string errors;
  std::vector<std::string> at_device(CLIENTS), at_client(CLIENTS), client_end(CLIENTS), device_end(CLIENTS);
  std::string spare_after, again;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Loop 0; the ready ones 1, 2, 0, 1; the clients 2, 0, 1, each paired
    // with the ready one on the loop before its own.
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "dev-g", TOKEN);
    std::vector<RelayConnectionPtr> data;
    if (!agent.connection) {
      errors = agent.error;
      co_return;
    }
    for (int i = 0; i < CLIENTS + 1; ++i) {
      auto ready = co_await test::open_ready(relay.base(), "dev-g", TOKEN);
      if (!ready.connection) {
        errors += ready.error;
        co_return;
      }
      data.push_back(std::move(ready.connection));
      // Kept in this order, which is the order clients take them in.
      EXPECT_TRUE(relay.wait_for_event(event_named("ready", {{"ready", i + 1}}), SHORT)) << relay.output();
    }
    const wire::GrantAnswer made = co_await ask(*agent.connection, wire::grant_make_message(1, 3600), 1);
    code = made.code;
    std::vector<RelayConnectionPtr> clients;
    for (int i = 0; i < CLIENTS; ++i) {
      auto client = co_await test::connect_relay(wire::adb_client_grant_url(relay.base(), code));
      if (!client.connection) {
        errors += client.error;
        co_return;
      }
      co_await relay_send(*client.connection, RelayMessageKind::binary, "up-" + std::to_string(i));
      at_device[i] = co_await next_item(*data[i]);
      co_await relay_send(*data[i], RelayMessageKind::binary, "down-" + std::to_string(i));
      at_client[i] = co_await next_item(*client.connection);
      clients.push_back(std::move(client.connection));
    }
    // Every side reads at once, so that each answers the relay's close.
    Join join(executor, 2 * CLIENTS);
    for (int i = 0; i < CLIENTS; ++i) {
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        client_end[i] = co_await read_to_end(*clients[i]);
        join.done();
      }, asio::detached);
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        device_end[i] = co_await read_to_end(*data[i]);
        join.done();
      }, asio::detached);
    }
    const wire::GrantAnswer revoked = co_await ask(*agent.connection, wire::grant_revoke_message(2, made.grant.id), 2);
    EXPECT_EQ(revoked.error, "");
    co_await join.wait();
    EXPECT_TRUE(test::wait_until(
        [&] { return relay.count_events(event_named("carry-ended", {{"deviceId", "dev-g"}})) == CLIENTS; }, SHORT))
        << relay.output();
    again = (co_await test::connect_relay(wire::adb_client_grant_url(relay.base(), code))).error;
    // The ready connection no grant's client took is the device's still.
    auto client = co_await test::connect_relay(
        wire::adb_client_url(relay.base(), static_cast<std::uint16_t>(std::stoi(*wire::register_ack_port(agent.ack))),
                             TOKEN));
    if (!client.connection) {
      errors += client.error;
      co_return;
    }
    co_await relay_send(*client.connection, RelayMessageKind::binary, "owner");
    spare_after = co_await next_item(*data[CLIENTS]);
  });
  ASSERT_TRUE(finished);
  ASSERT_EQ(errors, "");
  for (int i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at_device[i], "binary:up-" + std::to_string(i));
    EXPECT_EQ(at_client[i], "binary:down-" + std::to_string(i));
    EXPECT_TRUE(client_end[i] == "end" || client_end[i] == "error") << client_end[i];
    EXPECT_TRUE(device_end[i] == "end" || device_end[i] == "error") << device_end[i];
  }
  EXPECT_NE(again.find("410 Grant revoked"), std::string::npos) << again;
  EXPECT_EQ(spare_after, "binary:owner");
  EXPECT_TRUE(relay.wait_for_event(event_named("grant-revoked", {{"closed", CLIENTS}}), SHORT)) << relay.output();
}

TEST_F(ProductRelayLoops, ReversesPairAcrossLoopsAndCarryIntact) {
  constexpr int STREAMS = 3;
  ASSERT_TRUE(relay.wait_for_event(event_named("listening", {{"threads", 3}}), SHORT));
  const std::string client_id(wire::CLIENT_ID_DIGITS, 'c');
  std::vector<std::string> ups, downs;
  for (int i = 0; i < STREAMS; ++i) {
    ups.push_back(pattern(300'000 + 1000 * i, 30 + i));
    downs.push_back(pattern(300'000 - 1000 * i, 40 + i));
  }
  std::string errors;
  std::vector<std::string> told(STREAMS), up_got(STREAMS), down_got(STREAMS), device_end(STREAMS);
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "dev-r", TOKEN);
    const auto port = agent.connection ? wire::register_ack_port(agent.ack) : std::nullopt;
    if (!port) {
      errors = agent.error + " no port";
      co_return;
    }
    const auto ready_url = wire::adb_client_url(relay.base(), static_cast<std::uint16_t>(std::stoi(*port)), TOKEN);
    const auto open_url = wire::adb_agent_url(relay.base(), "dev-r", TOKEN);
    std::vector<RelayConnectionPtr> opens(STREAMS), readies(STREAMS);
    const auto open_stream = [&](int i) -> asio::awaitable<void> {
      auto opened = co_await test::connect_relay(open_url);
      if (!opened.connection) {
        errors += opened.error;
        co_return;
      }
      const std::string first = wire::reverse_open_message({client_id, "tcp:" + std::to_string(9100 + i)});
      co_await relay_send(*opened.connection, RelayMessageKind::text, first);
      opens[i] = std::move(opened.connection);
    };
    const auto keep_ready = [&](int i) -> asio::awaitable<void> {
      auto ready = co_await test::connect_relay(ready_url);
      if (!ready.connection) {
        errors += ready.error;
        co_return;
      }
      co_await relay_send(*ready.connection, RelayMessageKind::text, wire::reverse_ready_message(client_id));
      readies[i] = std::move(ready.connection);
    };
    // Stream 0 comes before the client keeps any (loops 1 and 2): it waits,
    // and the ready connection is handed to it. Then two are kept (loops 0,
    // 1) before streams 1 and 2 come (loops 2, 0).
    co_await open_stream(0);
    co_await keep_ready(0);
    co_await keep_ready(1);
    co_await keep_ready(2);
    EXPECT_TRUE(test::wait_until([&] { return relay.count_events(event_named("reverse-ready")) == STREAMS; }, SHORT));
    co_await open_stream(1);
    co_await open_stream(2);
    if (!errors.empty()) co_return;
    // Each ready connection hears which stream it carries before any byte;
    // which ready one a kept stream takes is the relay's choice.
    std::vector<RelayConnectionPtr> paired(STREAMS);
    for (int i = 0; i < STREAMS; ++i) {
      const std::string item = co_await next_item(*readies[i]);
      const auto open = item.starts_with("text:") ? wire::parse_reverse_open(item.substr(5)) : std::nullopt;
      const int stream = open ? std::stoi(open->host_side.substr(4)) - 9100 : -1;
      if (stream < 0 || stream >= STREAMS || paired[stream]) {
        errors += "ready " + std::to_string(i) + " got " + item + "; ";
        continue;
      }
      told[stream] = open->host_side;
      paired[stream] = std::move(readies[i]);
    }
    if (!errors.empty()) co_return;
    Join join(executor, 4 * STREAMS);
    for (int i = 0; i < STREAMS; ++i) {
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        errors += co_await send_all(*paired[i], ups[i]);
        join.done();
      }, asio::detached);
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        errors += co_await send_all(*opens[i], downs[i]);
        join.done();
      }, asio::detached);
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        up_got[i] = co_await receive_bytes(*opens[i], ups[i].size());
        join.done();
      }, asio::detached);
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        down_got[i] = co_await receive_bytes(*paired[i], downs[i].size());
        join.done();
      }, asio::detached);
    }
    co_await join.wait();
    // The client's end ends the device's stream.
    for (int i = 0; i < STREAMS; ++i) {
      relay_abort(*paired[i]);
      device_end[i] = co_await read_to_end(*opens[i]);
    }
  });
  ASSERT_TRUE(finished);
  ASSERT_EQ(errors, "");
  for (int i = 0; i < STREAMS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told[i], "tcp:" + std::to_string(9100 + i));
    EXPECT_TRUE(up_got[i] == ups[i]) << up_got[i].size() << " of " << ups[i].size() << " bytes up";
    EXPECT_TRUE(down_got[i] == downs[i]) << down_got[i].size() << " of " << downs[i].size() << " bytes down";
    EXPECT_TRUE(device_end[i] == "end" || device_end[i] == "error") << device_end[i];
    EXPECT_TRUE(relay.wait_for_event(
        event_named("carry-ended", {{"toDevice", ups[i].size()}, {"toClient", downs[i].size()}, {"endedBy", "client"}}),
        SHORT))
        << relay.output();
  }
  EXPECT_EQ(relay.count_events(event_named("paired", {{"kind", "reverse"}})), static_cast<std::size_t>(STREAMS));
}

}  // namespace
}  // namespace zorvane
