// zorvane-relay carrying a client's bytes through a device host's ready data
// connections: intact both ways under back-pressure, paired only at a
// client's first message and only with connections that said carry-ready,
// one client per data connection, a carry-request when none is ready, the
// adb failure answers, and either side's end ending the other.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/loop_signal.hpp"
#include "wire/relay_protocol.hpp"
#include "support/carry_peers.hpp"
#include "support/product_relay_fixture.hpp"
#include "support/product_relay_process.hpp"
#include "support/relay_process.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::event_named;
using test::ProductRelayOptions;
using test::ProductRelayProcess;

// The longest each wait for a relay record waits before its expectation fails.
constexpr auto SHORT = 10s;
const std::string TOKEN = "carry-owner-5d21e0";
// send_all slices at this size, so 4 MiB goes out as 256 messages of 16384 bytes and 1049576 bytes
// as 64 full messages plus one of 1000.
constexpr std::size_t CHUNK = 16384;  // what a client sends at most in one message

// Each test gets a relay process of its own that accepts exactly the one owner token TOKEN.
class ProductRelayCarry : public test::ProductRelayTest {
 protected:
  // Checks after every test of this fixture that TOKEN never shows in the relay, so a test can
  // fail here even when all its own expectations passed.
  void TearDown() override { expect_no_token(relay, {TOKEN}); }

  ProductRelayProcess relay{ProductRelayOptions{.tokens = {TOKEN}}};
};

// Incremental SHA-256 over OpenSSL's EVP interface, so that megabytes carried in many messages are
// compared by digest and not kept whole; each object owns one context for one digest.
struct Sha256 {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); }
  // Finalizes the context, so it is called once per object; each digest byte becomes two lowercase
  // hex characters, high nibble first, e.g. 0xa3 gives "a3".
  std::string hex() {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += "0123456789abcdef"[digest[i] >> 4], out += "0123456789abcdef"[digest[i] & 15];
    return out;
  }
};

// Bytes that differ between the directions and repeat nowhere near a chunk.
std::string pattern(std::size_t size, unsigned seed) {
  // The seed is scrambled by the multiply before the first step, so seeds that differ by one (1
  // and 2, 10 and 11) start from far-apart states.
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& b : bytes) {
    // One xorshift step with shifts 13, 17 and 5 per byte; only the low 8 bits of the state are
    // kept.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// Tasks of one scenario that the scenario waits for.
struct Join {
  // Counts `count` tasks down; every task calls done exactly once and the scenario waits in wait
  // until the count reaches zero.
  explicit Join(const asio::any_io_executor& executor, int count) : left(count), signal(executor) {}
  int left;
  LoopSignal signal;
  // Notifies on every call, and wait rechecks `left` on each wake, so it returns only after the
  // last task, whatever order they end in.
  void done() {
    --left;
    signal.notify();
  }
  // Returns at once if every task already finished before the wait began.
  asio::awaitable<void> wait() {
    while (left > 0) co_await signal.wait();
  }
};

// Stops at the first failed send and leaves its text in `error`; the loop condition relies on
// error_text giving empty text for a send that succeeded.
asio::awaitable<void> send_all(RelayConnection& connection, const std::string& bytes, std::string& error) {
  for (std::size_t at = 0; at < bytes.size() && error.empty(); at += CHUNK) {
    const Error sent =
        co_await relay_send(connection, RelayMessageKind::binary, std::string_view(bytes).substr(at, CHUNK));
    error = error_text(sent);
  }
}

// Receives binary messages until `size` bytes have come (counting `first`).
asio::awaitable<std::string> receive_hashed(RelayConnection& connection, std::size_t size, std::string first,
                                            std::string& error) {
  // `first` is the payload the caller already took off the connection, so hashing starts with it
  // and the digest covers the whole stream.
  Sha256 hash;
  hash.add(first);
  std::size_t got = first.size();
  // A message that carries past `size` is still hashed whole, so any overshoot shows as a digest
  // mismatch.
  while (got < size) {
    const RelayItem item = co_await relay_receive(connection);
    if (item.kind != RelayItemKind::binary) {
      // Tells an error item apart from a clean end; the byte count says how far the stream got
      // before it stopped.
      error = item.kind == RelayItemKind::error ? error_text(item.error) : "ended after " + std::to_string(got) + " bytes";
      break;
    }
    hash.add(item.payload);
    got += item.payload.size();
  }
  // The digest is returned even after a failure; the failure is reported through `error` and the
  // hash then simply does not match.
  co_return hash.hex();
}

// How a connection's next item looks: "binary:<payload>", "text:<payload>", "end" or "error".
asio::awaitable<std::string> next_item(RelayConnection& connection) {
  // The string form lets the tests compare items directly with EXPECT_EQ and print them on
  // failure.
  const RelayItem item = co_await relay_receive(connection);
  switch (item.kind) {
    case RelayItemKind::binary: co_return "binary:" + std::string(item.payload);
    case RelayItemKind::text: co_return "text:" + std::string(item.payload);
    case RelayItemKind::end: co_return "end";
    case RelayItemKind::error: co_return "error";
  }
  co_return "?";
}

// Either a clean end or an error counts as the connection having ended.
bool ended(const std::string& item) { return item == "end" || item == "error"; }

std::string sha256_of(const std::string& bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hash.hex();
}

// One device host and one client of it carrying `up` and `down` at once,
// then the client's end. What each side received, as hashes.
struct CarryRun {
  // `errors` joins every stage's failure text and is empty only when all stages succeeded;
  // device_after_end is the data connection's next item after the client aborted.
  std::string up_hash, down_hash, errors, device_after_end;
};

// Registers the device host, opens one ready data connection, reads the client port from the
// registration answer, connects a client to it, then carries both directions at once.
asio::awaitable<CarryRun> carry_both_ways(ProductRelayProcess& relay, std::string serial, const std::string& up,
                                          const std::string& down) {
  CarryRun run;
  const auto executor = co_await asio::this_coro::executor;
  test::AgentPeer agent = co_await test::register_agent(relay.base(), serial, TOKEN);
  auto data = co_await test::open_ready(relay.base(), serial, TOKEN);
  const auto port = wire::register_ack_port(agent.ack);
  // Any missing piece returns early with its reason in `errors` and empty hashes, so the caller's
  // hash checks fail as well.
  if (!agent.connection || !data.connection || !port) {
    run.errors = agent.error + data.error + (port ? "" : "no port in " + agent.ack);
    co_return run;
  }
  // Waiting for the relay's ready record first means the data connection can be paired when the
  // client's first message arrives.
  EXPECT_TRUE(relay.wait_for_event(event_named("ready", {{"deviceId", serial}}), SHORT));
  auto client = co_await test::connect_relay(
      wire::adb_client_url(relay.base(), static_cast<std::uint16_t>(std::stoi(*port)), TOKEN));
  if (!client.connection) {
    run.errors = client.error;
    co_return run;
  }
  // Four tasks: client sender, client receiver, device receiver, and the device sender that the
  // device receiver starts.
  Join join(executor, 4);
  // Each task writes only its own error string; they are joined in a fixed order once all four are
  // done.
  std::string e1, e2, e3, e4;
  // The tasks capture this coroutine's locals by reference, so join.wait must be reached before
  // this frame returns.
  asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
    co_await send_all(*client.connection, up, e1);
    join.done();
  }, asio::detached);
  asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
    run.down_hash = co_await receive_hashed(*client.connection, down.size(), "", e2);
    join.done();
  }, asio::detached);
  // The device side: the first binary message starts its carry.
  asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
    // The device side sends nothing before the first client bytes arrive, since the relay pairs a
    // data connection with a client only at that client's first message.
    const RelayItem first = co_await relay_receive(*data.connection);
    // A first item that is not binary leaves first_bytes empty and sets e3, which skips the up
    // hash but still counts this task as done.
    std::string first_bytes = first.kind == RelayItemKind::binary ? std::string(first.payload) : "";
    if (first_bytes.empty()) e3 = "the data connection got no binary message first";
    // Started only after the first message, so downward bytes go through a data connection that is
    // already paired.
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      co_await send_all(*data.connection, down, e4);
      join.done();
    }, asio::detached);
    if (e3.empty()) run.up_hash = co_await receive_hashed(*data.connection, up.size(), first_bytes, e3);
    join.done();
  }, asio::detached);
  co_await join.wait();
  run.errors = e1 + e2 + e3 + e4;
  // Ending the client's side is what the caller checks for: the next item on the data connection
  // shows whether the relay ended the device side too.
  relay_abort(*client.connection);
  run.device_after_end = co_await next_item(*data.connection);
  co_return run;
}

TEST_F(ProductRelayCarry, CarriesMegabytesBothWaysIntactAndTheClientsEndEndsTheDeviceSide) {
  // 4 MiB each way, 256 chunks per direction, so the relay has to hold back one side while both
  // stream.
  constexpr std::size_t SIZE = 4u << 20;
  const std::string up = pattern(SIZE, 1);
  const std::string down = pattern(SIZE, 2);
  CarryRun run;
  // The results are read only if the scenario ran to its end.
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    run = co_await carry_both_ways(relay, "emulator-5554", up, down);
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.up_hash, sha256_of(up));
  EXPECT_EQ(run.down_hash, sha256_of(down));
  EXPECT_TRUE(ended(run.device_after_end)) << run.device_after_end;
  // The relay's carry-ended record must count exactly SIZE bytes in each direction and name the
  // client as the side that ended it.
  EXPECT_TRUE(relay.wait_for_event(
      event_named("carry-ended", {{"toDevice", SIZE}, {"toClient", SIZE}, {"endedBy", "client"}}), SHORT))
      << relay.output();
}

// Several carries and registrations at once on a relay of several loops:
// connections of one carry may sit on different threads, and pairing and the
// port table are shared by all of them.
class ProductRelayThreads : public test::ProductRelayTest {};

// Sizes differ by 1000 bytes per carry, e.g. carry 5 sends 1053576 bytes up and 1043576 down, so
// bytes crossed between carries change both a hash and a count.
TEST_F(ProductRelayThreads, CarriesManyAtOnceAcrossItsLoopsEachIntact) {
  constexpr int CARRIES = 6;
  constexpr std::size_t SIZE = 1u << 20;
  ProductRelayProcess relay{ProductRelayOptions{.tokens = {TOKEN}, .more_args = {"--threads", "3"}}};
  // Confirms the relay really runs three loops before any carry starts.
  EXPECT_TRUE(relay.wait_for_event(event_named("listening", {{"threads", 3}}), SHORT));
  std::vector<std::string> ups, downs;
  for (int i = 0; i < CARRIES; ++i) {
    ups.push_back(pattern(SIZE + 1000 * i, 10 + i));
    downs.push_back(pattern(SIZE - 1000 * i, 20 + i));
  }
  std::vector<CarryRun> runs(CARRIES);
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Join join(executor, CARRIES);
    for (int i = 0; i < CARRIES; ++i)
      asio::co_spawn(executor, [&, i]() -> asio::awaitable<void> {
        runs[i] = co_await carry_both_ways(relay, "emu-" + std::to_string(i), ups[i], downs[i]);
        join.done();
      }, asio::detached);
    co_await join.wait();
  });
  ASSERT_TRUE(finished);
  for (int i = 0; i < CARRIES; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].errors, "");
    EXPECT_EQ(runs[i].up_hash, sha256_of(ups[i]));
    EXPECT_EQ(runs[i].down_hash, sha256_of(downs[i]));
    EXPECT_TRUE(ended(runs[i].device_after_end)) << runs[i].device_after_end;
    // Each carry-ended record is matched by its own device id and that carry's own byte counts.
    EXPECT_TRUE(relay.wait_for_event(event_named("carry-ended", {{"deviceId", "emu-" + std::to_string(i)},
                                                                 {"toDevice", ups[i].size()},
                                                                 {"toClient", downs[i].size()}}),
                                     SHORT))
        << relay.output();
  }
  // This fixture has no TearDown check of its own, so the token check is made here.
  expect_no_token(relay, {TOKEN});
  // Every device got a port of its own.
  EXPECT_EQ(relay.count_events(event_named("registered")), static_cast<std::size_t>(CARRIES));
  // Each of the ports 22000 to 22005 must be registered exactly once.
  for (int i = 0; i < CARRIES; ++i)
    EXPECT_EQ(relay.count_events(event_named("registered", {{"port", 22000 + i}})), 1u) << relay.output();
}

// Once a carry is under way it must outlive the device host's agent connection, and the device
// side's end must end the client.
TEST_F(ProductRelayCarry, CarriesOnWithoutTheAgentAndTheDeviceSidesEndEndsTheClient) {
  std::string answer, client_after_end;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "emu-1", TOKEN);
    auto data = co_await test::open_ready(relay.base(), "emu-1", TOKEN);
    EXPECT_TRUE(relay.wait_for_event(event_named("ready"), SHORT));
    auto client = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, TOKEN));
    if (!agent.connection || !data.connection || !client.connection) co_return;
    co_await relay_send(*client.connection, RelayMessageKind::binary, "000chost:version");
    const std::string request = co_await next_item(*data.connection);
    // The relay passes these bytes through unchanged; the expected answer compares them byte for
    // byte.
    co_await relay_send(*data.connection, RelayMessageKind::binary, "OKAY0004001f");
    answer = request + " -> " + co_await next_item(*client.connection);
    // The device host's agent connection goes: a carry under way goes on.
    agent.connection.reset();
    // Waiting for the unregistration ensures "after" is sent only once the relay has dropped the
    // device.
    EXPECT_TRUE(relay.wait_for_event(event_named("unregistered"), SHORT));
    co_await relay_send(*client.connection, RelayMessageKind::binary, "after");
    answer += " / " + co_await next_item(*data.connection);
    // Ending the data connection should end the paired client, which next_item reads as end or
    // error.
    relay_abort(*data.connection);
    client_after_end = co_await next_item(*client.connection);
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(answer, "binary:000chost:version -> binary:OKAY0004001f / binary:after");
  EXPECT_TRUE(ended(client_after_end)) << client_after_end;
  EXPECT_TRUE(relay.wait_for_event(event_named("carry-ended", {{"endedBy", "device"}}), SHORT)) << relay.output();
}

// One registration's connections: a one-shot connection that never says ready, one ready
// connection, and three clients of which one stays silent.
TEST_F(ProductRelayCarry, PairsOnlyReadyConnectionsAtAClientsFirstMessageAndAsksForMore) {
  std::string idle_client_item, agent_text, second_request, second_answer;
  std::uint64_t idle_id = 0;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::AgentPeer agent = co_await test::register_agent(relay.base(), "emu-1", TOKEN);
    // The one-shot data connection of a registration: upgraded, then closed
    // at once without a word.
    auto one_shot = co_await test::connect_relay(wire::adb_agent_url(relay.base(), "emu-1", TOKEN));
    one_shot.connection.reset();
    // Waiting for this close keeps the one-shot connection out of the ready count checked at the
    // end.
    EXPECT_TRUE(relay.wait_for_event(event_named("closed", {{"role", "adb-agent"}}), SHORT));
    auto ready = co_await test::open_ready(relay.base(), "emu-1", TOKEN);
    EXPECT_TRUE(relay.wait_for_event(event_named("ready"), SHORT));

    // A client that connects and stays idle takes nothing.
    auto idle = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, TOKEN));
    // Only the idle client is connected at this point, so the first adb-client open record is its
    // own and gives its id.
    const auto idle_open = relay.wait_for(event_named("open", {{"role", "adb-client"}}), SHORT);
    if (idle_open) idle_id = (*idle_open)["id"];
    auto first = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, TOKEN));
    auto second = co_await test::connect_relay(wire::adb_client_url(relay.base(), 22000, TOKEN));
    if (!agent.connection || !ready.connection || !idle.connection || !first.connection || !second.connection)
      co_return;

    co_await relay_send(*first.connection, RelayMessageKind::binary, "first");
    // The first client's first message pairs it with the only ready connection.
    EXPECT_EQ(co_await next_item(*ready.connection), "binary:first");
    // No ready connection is left: the second client's first message makes
    // the relay ask the device host for one.
    co_await relay_send(*second.connection, RelayMessageKind::binary, "second");
    std::string error;
    // The second client finds nothing ready, so the agent connection should receive a
    // carry-request.
    agent_text = co_await test::next_text(*agent.connection, error);
    // A new ready connection answers the request, and the second client's pending message must
    // arrive on it.
    auto more = co_await test::open_ready(relay.base(), "emu-1", TOKEN);
    if (!more.connection) co_return;
    second_request = co_await next_item(*more.connection);
    co_await relay_send(*more.connection, RelayMessageKind::binary, "to second");
    second_answer = co_await next_item(*second.connection);

    // The idle client is still open, unpaired: it gets nothing until it sends.
    co_await relay_send(*idle.connection, RelayMessageKind::binary, "late");
    idle_client_item = co_await next_item(*idle.connection);
  }, std::chrono::seconds(120));
  ASSERT_TRUE(finished);
  EXPECT_EQ(agent_text, R"({"type":"carry-request"})");
  EXPECT_EQ(second_request, "binary:second");
  EXPECT_EQ(second_answer, "binary:to second");
  // Nothing ready is left for the idle client's late first message, and the
  // test's device host does not answer the relay's request.
  EXPECT_EQ(idle_client_item, "binary:FAIL001adevice host did not answer");

  // Gathers the relay's paired records in the order the relay logged them.
  const auto paired = [&] {
    std::vector<json> list;
    for (const json& e : relay.events())
      if (e["event"] == "paired") list.push_back(e);
    return list;
  }();
  ASSERT_EQ(paired.size(), 2u) << relay.output();
  // The two pairings must use different data connections.
  EXPECT_NE(paired[0]["data"], paired[1]["data"]) << "one data connection carried two clients";
  // The idle client must never appear in a pairing.
  for (const json& p : paired) EXPECT_NE(p["client"], idle_id);
  EXPECT_EQ(relay.count_events(event_named("ready")), 2u) << "the one-shot connection was taken as ready";
}

TEST_F(ProductRelayCarry, ClientsGetAnAdbFailureWhenNoDeviceHostCarries) {
  // Two ways of having no carrier, each with the exact failure bytes its client must receive.
  const struct {
    const char* what;
    bool agent_stays;
    std::string answer;
  } cases[] = {
      {"the device host is offline", false, "binary:FAIL0013device host offline"},
      {"the device host does not answer", true, "binary:FAIL001adevice host did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer, after, agent_text, idle_ready_after;
    const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
      // The case text doubles as the device id, so each case registers a device of its own on the
      // one relay.
      test::AgentPeer agent = co_await test::register_agent(relay.base(), c.what, TOKEN);
      if (!agent.connection) co_return;
      // The client port is read straight from the registration answer's remotePort.
      const std::uint16_t port = json::parse(agent.ack)["remotePort"];
      if (!c.agent_stays) {
        // A device that goes takes its idle ready connections with it.
        auto ready = co_await test::open_ready(relay.base(), c.what, TOKEN);
        EXPECT_TRUE(relay.wait_for_event(event_named("ready", {{"deviceId", c.what}}), SHORT));
        agent.connection.reset();
        // closedReady of 1 is the single ready connection opened just above, closed along with the
        // registration.
        EXPECT_TRUE(relay.wait_for_event(event_named("unregistered", {{"deviceId", c.what}, {"closedReady", 1}}), SHORT));
        if (ready.connection) idle_ready_after = co_await next_item(*ready.connection);
      }
      auto client = co_await test::connect_relay(wire::adb_client_url(relay.base(), port, TOKEN));
      if (!client.connection) co_return;
      co_await relay_send(*client.connection, RelayMessageKind::binary, "000chost:version");
      answer = co_await next_item(*client.connection);
      // After the failure answer the relay must end the client's connection.
      after = co_await next_item(*client.connection);
      std::string error;
      // Only in the staying case is there an agent to hear the carry-request.
      if (c.agent_stays) agent_text = co_await test::next_text(*agent.connection, error);
    });
    ASSERT_TRUE(finished);
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(ended(after)) << after;
    if (c.agent_stays) {
      EXPECT_EQ(agent_text, R"({"type":"carry-request"})");
    } else {
      EXPECT_TRUE(ended(idle_ready_after)) << idle_ready_after;
    }
  }
  // Neither case may pair a client with anything.
  EXPECT_EQ(relay.count_events(event_named("paired")), 0u);
}

}  // namespace
}  // namespace zorvane
