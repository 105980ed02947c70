// Client mode carrying bulk data: local client -> listener -> tunnel -> relay
// (a separate process) -> TCP echo, and back, checked by SHA-256.

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "client_mode_fixture.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

constexpr std::size_t MIB = 1024 * 1024;

TEST(ClientModeIntegrity, FourConnectionsCarry64MiBEachWayIntact) {
  test::EchoRig rig;
  ASSERT_NE(rig.client.port, 0);
  constexpr std::size_t connections = 4;
  constexpr std::size_t per_connection = 64 * MIB;

  std::vector<test::StreamResult> results(connections);
  std::vector<std::thread> clients;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < connections; ++i) {
    clients.emplace_back([&, i] {
      const test::LocalClient client = test::connect_local(rig.client.port);
      if (client.connected()) results[i] = test::stream_through(client, per_connection, 1000 + i);
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  for (std::size_t i = 0; i < connections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_EQ(results[i].sent, per_connection);
    EXPECT_EQ(results[i].received, per_connection);
    EXPECT_EQ(results[i].received_sha, results[i].sent_sha);
  }
  // Distinct seeds: a tunnel that crossed two connections' streams would fail
  // the comparison above rather than pass by coincidence.
  EXPECT_NE(results[0].sent_sha, results[1].sent_sha);
  // One relay connection per local connection; the ones kept ready carried
  // nothing. The relay writes its records after the data moved, so wait for them.
  EXPECT_TRUE(test::wait_until([&] { return test::relay_side(rig.relay).carrying.size() >= connections; },
                               30s));
  EXPECT_EQ(test::relay_side(rig.relay).carrying.size(), connections);

  const double megabytes = static_cast<double>(connections * per_connection) / 1e6;
  std::printf("[ measure  ] %zu x %zu MiB each way in %.2f s: %.1f MB/s each way, %.1f MB/s both ways\n",
              connections, per_connection / MIB, seconds, megabytes / seconds, 2 * megabytes / seconds);
}

TEST(ClientModeIntegrity, EachLocalReadGoesOutAsOneMessageOfAtMost16KiB) {
  test::EchoRig rig;
  const test::LocalClient client = test::connect_local(rig.client.port);
  ASSERT_TRUE(client.connected());

  // One byte alone: it must go out at once, as a message of its own.
  ASSERT_TRUE(client.send_all("x"));
  EXPECT_TRUE(rig.relay.wait_for_event(relay_event("message", {{"kind", "binary"}, {"size", 1}}), 10s));
  char echoed = 0;
  ASSERT_EQ(client.read_some(&echoed, 1), 1);
  EXPECT_EQ(echoed, 'x');

  constexpr std::size_t total = 100000;
  const test::StreamResult result = test::stream_through(client, total, 5);
  EXPECT_EQ(result.received_sha, result.sent_sha);
  // The echo can come back before the relay has written the event lines of
  // every message, and our reader has its own way to go behind those: wait
  // until the record holds them all before reading it.
  const auto binary_bytes = [&] {
    std::size_t sum = 0;
    for (const nlohmann::json& event : rig.relay.events())
      if (relay_event("message", {{"kind", "binary"}})(event)) sum += event.value("size", std::size_t{0});
    return sum;
  };
  EXPECT_TRUE(test::wait_until([&] { return binary_bytes() >= total + 1; }, 30s)) << binary_bytes();
  std::size_t sum = 0;
  std::size_t messages = 0;
  for (const nlohmann::json& event : rig.relay.events()) {
    if (event.value("event", "") != "message") continue;
    const std::size_t size = event.value("size", std::size_t{0});
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, 16384u);
    sum += size;
    ++messages;
  }
  EXPECT_EQ(sum, total + 1);
  EXPECT_GE(messages, 1 + (total + 16383) / 16384);
}

TEST(ClientModeIntegrity, RelayPingsEvery50msDoNotEndATunnel) {
  test::EchoRig rig({"--ping-ms", "50"});
  ASSERT_NE(rig.client.port, 0);
  const test::LocalClient client = test::connect_local(rig.client.port);
  ASSERT_TRUE(client.connected());

  const test::StreamResult during = test::stream_through(client, 16 * MIB, 7);
  EXPECT_EQ(during.received, 16 * MIB);
  EXPECT_EQ(during.received_sha, during.sent_sha);

  // Whatever the transfer's speed, the tunnel has now answered pings, and it
  // still carries data after them. (The connections kept ready answer theirs
  // too; only the tunnel's count here.)
  const std::set<long long> carrying = test::relay_side(rig.relay).carrying;
  ASSERT_EQ(carrying.size(), 1u);
  const auto pongs = relay_event("control", {{"id", *carrying.begin()}, {"kind", "pong"}});
  ASSERT_TRUE(test::wait_until([&] { return rig.relay.count_events(pongs) >= 3; }, 10s));
  const test::StreamResult after = test::stream_through(client, 64 * 1024, 8);
  EXPECT_EQ(after.received, 64u * 1024);
  EXPECT_EQ(after.received_sha, after.sent_sha);
  EXPECT_EQ(rig.relay.count_events(relay_event("closed")), 0u);
}

}  // namespace
}  // namespace zorvane
