// Many first connections at once, in both modes: every tunnel and agent
// makes its TLS handshake on its own thread against the one trust store the
// process shares. Under ThreadSanitizer this is where the threads meet.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_mode_fixture.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

TEST(Concurrency, ManyFirstHandshakesAtOnceAllGetThrough) {
  test::EchoRig rig;
  ASSERT_NE(rig.client.port, 0);
  test::SharedDevices agents;
  constexpr int devices = 6;
  constexpr int clients = 10;

  for (int i = 0; i < devices; ++i)
    agents.share("dev-" + std::to_string(i), "M", "test-token", rig.relay.base());
  std::vector<test::StreamResult> results(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const test::LocalClient client = test::connect_local(rig.client.port);
      if (client.connected()) results[i] = test::stream_through(client, 256 * 1024, 90 + i);
    });
  }
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < clients; ++i) {
    EXPECT_EQ(results[i].received, 256u * 1024) << "client " << i;
    EXPECT_EQ(results[i].received_sha, results[i].sent_sha) << "client " << i;
  }
  for (int i = 0; i < devices; ++i)
    EXPECT_TRUE(test::wait_for_log(agents.state, "dev-" + std::to_string(i) + ": 隧道就绪", 10s)) << i;
  EXPECT_EQ(test::count_log_prefix(rig.client.state, "远程连接失败"), 0u);

  EXPECT_TRUE(agents.stop()) << "an agent kept running";
}

}  // namespace
}  // namespace zorvane
