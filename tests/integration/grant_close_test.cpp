// A grant that ends while its connections are open: the relay puts a close
// code on them (4001 revoked, 4002 expired), and client mode says why at
// once and tries no more. The peer here is the hostile relay, which never
// answers a new connection with 410: the line can only come from the code.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "remote/client_mode.hpp"
#include "support/local_client.hpp"
#include "support/mode_runs.hpp"
#include "support/relay_process.hpp"
#include "support/wait.hpp"
#include "hostile_peer.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// A close frame from the server, unmasked, with `code` and no reason.
std::string close_frame(std::uint16_t code) {
  const char digits[] = "0123456789abcdef";
  std::string hex = "8802";
  for (int shift = 12; shift >= 0; shift -= 4) hex += digits[(code >> shift) & 0xF];
  return hex;
}

bool has_line(const AppState& state, const std::string& line) {
  for (const std::string& message : test::log_messages(state))
    if (message == line) return true;
  return false;
}

TEST(GrantClose, TheCodeOfAnEndedGrantIsFinalAtOnce) {
  test::trust_test_ca();
  const std::string revoked(40, 'a');
  const std::string expired(40, 'b');
  // Each connection of these grants is closed with the code as soon as it opens.
  test::HostilePeer peer({{revoked, close_frame(4001)}, {expired, close_frame(4002)}});
  test::StoppedRuns stopped;
  const struct {
    const std::string& code;
    std::string line;
  } cases[] = {{revoked, "分享已撤销，远程设备已离线"}, {expired, "分享已到期，远程设备已离线"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AppState state;
    StartClientResult started =
        start_client_mode(state, {RemoteTarget{.relay = {.base = peer.base(), .pin = {}}, .grant = c.code}}, 0);
    ASSERT_TRUE(started.run) << error_text(started.error);
    begin_warm_up(*started.run);
    EXPECT_TRUE(test::wait_until([&] { return has_line(state, c.line); }, 20s))
        << testing::PrintToString(test::log_messages(state));
    ASSERT_TRUE(test::wait_until([&] { return read_board(*started.run->board).at(0).state == "offline"; }, 10s));
    EXPECT_EQ(read_board(*started.run->board).at(0).note, c.line);

    // A local connection now fails at once, without a new relay connection.
    const test::EventMatch opened = test::relay_event("open", {{"key", c.code}});
    const std::size_t opens = peer.count_events(opened);
    const test::LocalClient client = test::connect_local(started.run->port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.read_to_end().data, "");
    EXPECT_TRUE(test::wait_until([&] { return has_line(state, "远程连接失败：" + c.line); }, 10s))
        << testing::PrintToString(test::log_messages(state));
    EXPECT_EQ(peer.count_events(opened), opens);
    std::size_t said = 0;
    for (const std::string& message : test::log_messages(state)) said += message == c.line;
    EXPECT_EQ(said, 1u) << "said once, not once per connection";

    stop_client_mode(state, started.run.get());
    stopped.runs.push_back(std::move(started.run));
  }
}

}  // namespace
}  // namespace zorvane
