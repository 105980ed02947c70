// The relay goes away under both modes at once: killed in the middle of a
// transfer, back first with a certificate from a CA nobody trusts, then back
// for real. Local clients must see their connections end instead of hanging,
// the listener must keep accepting, and the device agent must keep trying and
// register again once the relay is usable.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client_mode_fixture.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;
using Clock = std::chrono::steady_clock;

const std::string UNTRUSTED = "TLS error: certificate verify failed (unable to get local issuer certificate)";

// Sends without end on one thread and reads on the caller's, until the
// connection ends; how it ended tells a closed connection from one left open.
struct EndlessTransfer {
  std::size_t received = 0;
  int read_error = 0;  // errno of the failed read; 0 when the stream ended cleanly
};

EndlessTransfer transfer_until_the_end(const test::LocalClient& client, std::atomic<bool>& started) {
  EndlessTransfer result;
  std::atomic<bool> reading_done = false;
  std::thread sender([&] {
    std::vector<char> block(64 * 1024, 'z');
    while (!reading_done && client.send_all(block.data(), block.size())) {
    }
  });
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = client.read_some(buffer.data(), buffer.size());
    if (n <= 0) {
      result.read_error = n < 0 ? errno : 0;
      break;
    }
    result.received += static_cast<std::size_t>(n);
    started = true;
  }
  reading_done = true;
  // Unblocks a sender stuck in a full socket.
  ::shutdown(client.fd, SHUT_RDWR);
  sender.join();
  return result;
}

// A local connection while the relay is unusable: accepted, closed unserved,
// and the reason is in the log.
void expect_refused_locally(const test::ClientMode& client, const std::string& reason) {
  const std::size_t before = test::count_log_prefix(client.state, "远程连接失败：");
  const test::LocalClient local = test::connect_local(client.port);
  ASSERT_TRUE(local.connected()) << "the listener stopped accepting";
  local.send_all("000chost:version");
  const auto got = local.read_to_end();
  EXPECT_EQ(got.data, "");
  EXPECT_NE(got.error, EAGAIN) << "the local connection was left open";
  EXPECT_EQ(test::count_log_prefix(client.state, "远程连接失败："), before + 1);
  // The warm-up's own lines may come in between.
  std::string last;
  for (const std::string& m : test::log_messages(client.state))
    if (m.starts_with("远程连接失败：")) last = m;
  EXPECT_EQ(last, "远程连接失败：" + reason);
}

TEST(RelayDies, ModesRideOutAKilledRelayAndAnUntrustedReplacement) {
  test::StoppedRuns stopped;
  test::TcpEcho echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  test::RelayProcess relay(test::relay_options(target));
  test::ClientMode client(stopped, relay.base());
  ASSERT_NE(client.port, 0);
  test::SharedDevices agents;
  agents.share("dev-1", "M", "test-token", relay.base());
  ASSERT_TRUE(test::wait_for_log(agents.state, "dev-1: 远程端口 22000", 10s));
  ASSERT_TRUE(test::wait_for_log(agents.state, "dev-1: 隧道就绪", 10s));

  // Killed while a tunnel carries data both ways.
  const test::LocalClient busy = test::connect_local(client.port);
  ASSERT_TRUE(busy.connected());
  std::atomic<bool> flowing = false;
  Clock::time_point killed_at;
  EndlessTransfer ended;
  std::thread transfer([&] { ended = transfer_until_the_end(busy, flowing); });
  ASSERT_TRUE(test::wait_until([&] { return flowing.load(); }, 10s)) << "no data came back";
  killed_at = Clock::now();
  relay.kill();
  transfer.join();
  std::printf("[ measure  ] local connection ended %.3f s after the relay was killed, %zu bytes in\n",
              std::chrono::duration<double>(Clock::now() - killed_at).count(), ended.received);
  EXPECT_NE(ended.read_error, EAGAIN) << "the local connection was left open";

  expect_refused_locally(client, "IO error: Connection refused");
  // The loss itself is quiet; the next attempt, 3 s later, is logged.
  EXPECT_TRUE(test::wait_until(
      [&] { return test::count_log_prefix(agents.state, "dev-1: 连接失败 IO error: Connection refused") >= 1; }, 10s));

  // Back on its port, but with a certificate that does not chain to our CA.
  test::RelayOptions untrusted = test::relay_options(target);
  untrusted.cert = "untrusted";
  relay.restart_with(untrusted);
  EXPECT_TRUE(test::wait_for_log(agents.state, "dev-1: 连接失败 " + UNTRUSTED, 10s));
  expect_refused_locally(client, UNTRUSTED);
  EXPECT_TRUE(relay.wait_for_event(relay_event("tls-failed"), 10s));
  EXPECT_EQ(relay.count_events(relay_event("request")), 0u) << "a request went to the untrusted relay";

  // Back for real: the device registers again and tunnels carry data again.
  relay.restart_with(test::relay_options(target));
  EXPECT_TRUE(test::wait_until(
      [&] { return test::count_log_prefix(agents.state, "dev-1: 远程端口 22000") == 2; }, 10s));
  EXPECT_TRUE(test::wait_until([&] { return test::count_log_prefix(agents.state, "dev-1: 隧道就绪") == 2; }, 10s));
  const test::LocalClient fresh = test::connect_local(client.port);
  ASSERT_TRUE(fresh.connected());
  const test::StreamResult echoed = test::stream_through(fresh, 1024 * 1024, 41);
  EXPECT_EQ(echoed.received, 1024u * 1024);
  EXPECT_EQ(echoed.received_sha, echoed.sent_sha);
  // The warm-up failed from the kill on, untrusted relay included, and said
  // so once; it says once that it has recovered (after up to its longest
  // pause and the time a connection needs to show that it lasts).
  EXPECT_TRUE(test::wait_for_log(client.state, "预连接已恢复", 60s));
  EXPECT_EQ(test::count_log_prefix(client.state, "预连接失败："), 1u);
  EXPECT_EQ(test::count_log_prefix(client.state, "预连接已恢复"), 1u);

  for (const std::string& m : test::log_messages(agents.state)) {
    EXPECT_TRUE(m == "dev-1: 已同步到云端" || m == "dev-1: 远程端口 22000" || m == "dev-1: 隧道就绪" ||
                m == "dev-1: 连接失败 IO error: Connection refused" || m == "dev-1: 连接失败 " + UNTRUSTED)
        << m;
  }
  EXPECT_TRUE(agents.stop()) << "the agent kept running";
}

}  // namespace
}  // namespace zorvane
