// What a device host does with the clients zorvane-relay pairs with it:
// none is lost, and nothing it sends on is reordered.
//
// The relay may pair a client with a ready data connection the moment it is
// announced, so no client may be lost to the pool's own choice of how many it
// keeps; the pool here shrinks back to its least after a few milliseconds
// without use (the program waits 30 s), so that bursts of clients meet
// shrinking pools all the time instead of once in a blue moon.
//
// The scope guard sometimes has to look the device's transport id up before
// it can decide on a request; what it let through before that must still
// reach the adb server first, whatever the other direction does meanwhile.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "wire/adb_host.hpp"

#include "app/loop_signal.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"
#include "wire/relay_protocol.hpp"
#include "support/adb_server.hpp"
#include "support/carry_peers.hpp"
#include "support/mode_runs.hpp"
#include "support/product_relay_process.hpp"
#include "support/relay_process.hpp"
#include "support/run_to_end.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string TOKEN = "pairing-owner-7c1d";
const std::string SERIAL = "emu-pool";
constexpr int ROUNDS = 40;
constexpr int BURST = 6;  // more than the pool keeps when it has shrunk

// The device host's side of a carry: answers the client's first message
// and holds on until the client ends.
asio::awaitable<void> answer(std::shared_ptr<ReadyRelay> called) {
  const RelayItem first = co_await first_item(*called);
  if (first.kind == RelayItemKind::binary) {
    const std::string reply = "ok:" + std::string(first.payload);
    co_await relay_send(*called->relay, RelayMessageKind::binary, reply);
    co_await relay_receive(*called->relay);
  }
  relay_abort(*called->relay);
}

// One client: its first message, and whether the device host answered it.
asio::awaitable<bool> exchange(std::string url, std::string message) {
  test::RelayConnectResult client = co_await test::connect_relay(url);
  if (!client.connection) co_return false;
  co_await relay_send(*client.connection, RelayMessageKind::binary, message);
  const RelayItem reply = co_await relay_receive(*client.connection);
  co_return reply.kind == RelayItemKind::binary && reply.payload == "ok:" + message;
}

TEST(CarryPairing, APoolThatShrinksBetweenBurstsLosesNoClient) {
  test::ProductRelayProcess relay(test::ProductRelayOptions{.tokens = {TOKEN}});
  test::trust_test_ca();
  int answered = 0;
  int lost = 0;
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    test::AgentPeer agent = co_await test::register_agent(relay.base(), SERIAL, TOKEN);
    if (!agent.connection) {
      ADD_FAILURE() << agent.error;
      co_return;
    }
    const auto ack = nlohmann::json::parse(agent.ack, nullptr, false);
    const std::uint16_t port = ack.value("remotePort", 0);

    const AppState state;
    const StopSignalPtr stop = make_stop_signal(executor);
    PoolSettings settings{.url = wire::adb_agent_url(relay.base(), SERIAL, TOKEN),
                          .least = 2,
                          .most = wire::CARRY_READY_MOST,
                          .shrink_after = 5ms,
                          .hello = wire::carry_ready_message()};
    settings.on_called = [executor](std::shared_ptr<ReadyRelay> called) {
      asio::co_spawn(executor, answer(std::move(called)), asio::detached);
    };
    const RelayPoolPtr pool = make_relay_pool(std::move(settings), state, stop);
    start_relay_pool(pool);
    // The relay asks for more on the agent connection when it has none ready.
    RelayConnection& agent_connection = *agent.connection;
    asio::co_spawn(
        executor,
        [&agent_connection, pool]() -> asio::awaitable<void> {
          std::string error;
          for (;;) {
            const std::string text = co_await test::next_text(agent_connection, error);
            if (!error.empty()) break;
            if (text.find("carry-request") != std::string::npos) open_one_more(pool);
          }
        },
        asio::detached);

    const std::string url = wire::adb_client_url(relay.base(), port, TOKEN);
    for (int round = 0; round < ROUNDS; ++round) {
      int left = BURST;
      LoopSignal done(executor);
      for (int i = 0; i < BURST; ++i) {
        asio::co_spawn(
            executor,
            [&, message = std::to_string(round) + "." + std::to_string(i)]() -> asio::awaitable<void> {
              const bool ok = co_await exchange(url, message);
              ++(ok ? answered : lost);
              --left;
              done.notify();
            },
            asio::detached);
      }
      while (left > 0) co_await done.wait();
    }
    stop->stop();
    relay_abort(agent_connection);
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(lost, 0) << answered << " answered\n" << relay.output();
  EXPECT_EQ(answered, ROUNDS * BURST);
}

// Plays the device host's adb server: the carried connection, whose requests
// it records in order (answering only the transport), and the guard's
// transport-id lookups. The first lookup is held until two more requests have
// come on the carried connection after its transport, or FIRST_LOOKUP_HOLD has
// passed: what lets a guard that runs another lookup meanwhile show itself.
class ScriptedAdbServer {
 public:
  static constexpr auto FIRST_LOOKUP_HOLD = 2s;
  static constexpr std::uint64_t TRANSPORT_ID = 7;

  explicit ScriptedAdbServer(std::string serial) : serial_(std::move(serial)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedAdbServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> carried() const {
    const std::lock_guard lock(mutex_);
    return carried_;
  }
  std::size_t lookups() const {
    const std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<std::string> read_request(tcp::socket& socket) {
    boost::system::error_code ec;
    char length[4];
    co_await asio::async_read(socket, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
    std::optional<std::size_t> size;
    if (!ec) size = wire::read_host_length(std::string_view(length, 4));
    if (!size) co_return std::string{};
    std::string text(*size, '\0');
    co_await asio::async_read(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? std::string{} : text;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    std::optional<std::size_t> mine;  // where this connection's transport request went in carried_
    for (;;) {
      const std::string request = co_await read_request(socket);
      if (request.empty()) co_return;
      if (request == "host:tport:serial:" + serial_) {
        bool first = false;
        {
          const std::lock_guard lock(mutex_);
          first = lookups_++ == 0;
        }
        if (first) {
          asio::steady_timer pace(io_);
          const auto until = std::chrono::steady_clock::now() + FIRST_LOOKUP_HOLD;
          while (carried().size() < 3 && std::chrono::steady_clock::now() < until) {
            pace.expires_after(5ms);
            co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
        }
        std::string answer = "OKAY";
        for (int i = 0; i < 8; ++i) answer += static_cast<char>((TRANSPORT_ID >> (8 * i)) & 0xff);
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (request == "reverse:list-forward") {
        // The device host's own look for reverses an earlier run left, on a
        // connection of its own when it starts sharing: no reverses here, and
        // not part of what a client sent.
        {
          const std::lock_guard lock(mutex_);
          if (mine && *mine < carried_.size()) carried_.erase(carried_.begin() + static_cast<std::ptrdiff_t>(*mine));
        }
        co_await asio::async_write(socket, asio::buffer("OKAY0000", 8), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      {
        const std::lock_guard lock(mutex_);
        if (request == "host:transport:" + serial_) mine = carried_.size();
        carried_.push_back(request);
      }
      if (request == "host:transport:" + serial_)
        co_await asio::async_write(socket, asio::buffer("OKAY", 4), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  const std::string serial_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> carried_;
  std::size_t lookups_ = 0;
};

// Waits on the scenario's loop until `ready` holds; false when `limit` passed first.
asio::awaitable<bool> poll_until(std::function<bool()> ready, std::chrono::milliseconds limit) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    pace.expires_after(5ms);
    boost::system::error_code ignored;
    co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return true;
}

// A client pipelines a request that the guard must look the transport id up
// for behind one it lets through, and sends more while that lookup runs.
TEST(CarryOrder, WhatTheGuardLetThroughBeforeALookupReachesTheServerFirst) {
  const std::string serial = "emu-order";
  test::ProductRelayProcess relay(test::ProductRelayOptions{.tokens = {TOKEN}});
  ScriptedAdbServer adb(serial);
  test::ScopedEnv env(test::adb_environment(adb.port()));
  test::SharedDevices host;
  host.share(serial, "Pixel", TOKEN, relay.base());
  const std::string prefix = serial + ": 远程端口 ";
  ASSERT_TRUE(test::wait_until([&] { return test::count_log_prefix(host.state, prefix) > 0; }, 60s));
  std::uint16_t port = 0;
  for (const std::string& message : test::log_messages(host.state))
    if (message.starts_with(prefix)) port = static_cast<std::uint16_t>(std::stoul(message.substr(prefix.size())));

  const std::string id = std::to_string(ScriptedAdbServer::TRANSPORT_ID);
  const bool finished = test::run_scenario([&]() -> asio::awaitable<void> {
    test::RelayConnectResult client = co_await test::connect_relay(wire::adb_client_url(relay.base(), port, TOKEN));
    if (!client.connection) {
      ADD_FAILURE() << client.error;
      co_return;
    }
    const std::string first = wire::frame_host_request("host:transport:" + serial) +
                              wire::frame_host_request("host-serial:" + serial + ":get-serialno") +
                              wire::frame_host_request("host-transport-id:" + id + ":get-state");
    co_await relay_send(*client.connection, RelayMessageKind::binary, first);
    const bool looking = co_await poll_until([&] { return adb.lookups() > 0; }, 30s);
    EXPECT_TRUE(looking);
    co_await relay_send(*client.connection, RelayMessageKind::binary,
                        wire::frame_host_request("host-serial:" + serial + ":get-devpath"));
    const bool all = co_await poll_until([&] { return adb.carried().size() >= 4; }, 30s);
    EXPECT_TRUE(all) << testing::PrintToString(adb.carried());
    relay_abort(*client.connection);
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(adb.carried(), (std::vector<std::string>{"host:transport:" + serial, "host-serial:" + serial + ":get-serialno",
                                                      "host-serial:" + serial + ":get-state",
                                                      "host-serial:" + serial + ":get-devpath"}));
}

}  // namespace
}  // namespace zorvane
