// A relay of one's own, made by nothing but `zorvane-relay --init`: a
// self-signed certificate for the address both machines reach it at, and the
// invite it prints, pasted into the application on each machine. The
// applications' system trust store is empty and their build names another
// relay, so only the invite can make them work. Three network namespaces as
// in the other tests of several machines: the relay, the device host (its adb
// server, a fake device, the program in server mode) and the user (the
// program in client mode, with an adb server of their own).
//
// ZORVANE_PACKAGED_APP and ZORVANE_PACKAGED_RELAY, when set, name the
// programs to run instead of the build's: the package stage runs these tests
// with the binaries extracted from the Debian packages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "program/control_client.hpp"
#include "support/adb_server.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/fake_device_process.hpp"
#include "support/netns.hpp"
#include "support/netns_bridge.hpp"
#include "support/product_relay_process.hpp"
#include "support/temp_dir.hpp"
#include "support/two_machines.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::in_netns;
using test::InNetns;
using test::Netns;

constexpr auto PATIENCE = 60s;
// Where every machine reaches the relay; the build's own address names 8443.
constexpr std::uint16_t RELAY_PORT = 9443;
const std::string RELAY_ADDRESS = "wss://127.0.0.1:" + std::to_string(RELAY_PORT);
const std::string MISMATCH = "中继证书不匹配：";

std::string program(const char* variable, const char* built) {
  const char* packaged = std::getenv(variable);
  return packaged != nullptr && *packaged != '\0' ? packaged : built;
}
std::string app_program() { return program("ZORVANE_PACKAGED_APP", ZORVANE_APP_BIN); }
std::string relay_program() { return program("ZORVANE_PACKAGED_RELAY", ZORVANE_PRODUCT_RELAY_BIN); }

// What `zorvane-relay --init` made and printed.
struct InitializedRelay {
  test::TempDir dir{"zorvane-own-relay"};
  ChildOutput output;
  std::string pin;
  std::string invite;

  InitializedRelay() {
    output = run_program(relay_program(), {"--init", folder(), "--public", "127.0.0.1:" + std::to_string(RELAY_PORT)});
    const std::string& text = output.stdout_text;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string line = text.substr(start, end - start);
      if (line.starts_with("certificate pin: ")) pin = line.substr(17);
      if (line.starts_with("zorvane://")) invite = line;
      start = end + 1;
    }
  }
  std::string folder() const { return dir.file("relay"); }
  std::string config() const { return folder() + "/relay.conf"; }
  std::string token() const { return invite.substr(invite.find("token=") + 6); }
};

class OwnRelay : public testing::Test {
 protected:
  OwnRelay()
      : relay_(relay_ns_, test::ProductRelayOptions{.config_file = init_.config(), .program = relay_program()}),
        host_link_(host_ns_, RELAY_PORT, relay_ns_, relay_->port()),
        user_link_(user_ns_, RELAY_PORT, relay_ns_, relay_->port()),
        devices_(host_ns_, test::FakeDeviceOptions{.count = 1, .model = "OwnRelay"}),
        host_adb_(host_ns_),
        user_adb_(user_ns_),
        host_app_(host_ns_, no_fake_adb_, app_options(host_adb_->port(), "host")),
        user_app_(user_ns_, no_fake_adb_, app_options(user_adb_->port(), "user")) {}

  void SetUp() override {
    ASSERT_FALSE(init_.invite.empty()) << init_.output.stdout_text << init_.output.stderr_text;
    ASSERT_TRUE(host_adb_.with([&](test::AdbServer& s) { return s.connect(devices_->port(0), devices_->model(0)); }));
    serial_ = devices_->serial(0);
  }

  // The real adb and its machine's adb server, a system trust store with no
  // root in it, and a settings folder of the machine's own.
  test::AppOptions app_options(std::uint16_t adb_port, const std::string& machine) {
    test::write_file(files_.file("empty-bundle.pem"), "");
    test::AppOptions options = test::real_adb_program(adb_port);
    options.env.emplace_back("SSL_CERT_FILE", files_.file("empty-bundle.pem"));
    options.env.emplace_back("SSL_CERT_DIR", files_.file("no-such-folder"));
    options.env.emplace_back("XDG_CONFIG_HOME", files_.file(machine + "-settings"));
    options.program = app_program();
    return options;
  }

  static test::PageView post(const Netns& ns, const std::string& target, const nlohmann::json& body) {
    return in_netns(ns, [&] { return test::read_page(test::send_request("POST", target, body.dump()).body); });
  }
  static std::vector<std::string> log_of(const Netns& ns) {
    return in_netns(ns, [] { return test::current_page().log; });
  }
  static std::size_t lines_starting(const Netns& ns, const std::string& prefix) {
    std::size_t count = 0;
    for (const std::string& line : log_of(ns)) count += line.starts_with(prefix);
    return count;
  }
  static std::uint16_t port_in_log(const Netns& ns, const std::string& prefix) {
    return static_cast<std::uint16_t>(
        in_netns(ns, [&] { return test::number_in_page_log(prefix, PATIENCE, test::PAGE_POLL); }));
  }

  // The device host takes the invite and shares its device; the remote port.
  std::uint16_t share_with_invite() {
    const test::PageView set = post(host_ns_, "/api/set-relay", {{"invite", init_.invite}});
    EXPECT_EQ(set.result, "中继已设置：" + RELAY_ADDRESS);
    EXPECT_EQ(set.token, init_.token()) << "the invite's token fills the token cell";
    // As the page's button sends it: the token field, filled from the invite.
    post(host_ns_, "/api/start-server", {{"token", set.token}});
    return port_in_log(host_ns_, serial_ + ": 远程端口 ");
  }

  InitializedRelay init_;
  Netns relay_ns_{"relay"};
  Netns host_ns_{"device host"};
  Netns user_ns_{"user"};
  InNetns<test::ProductRelayProcess> relay_;
  test::NetnsBridge host_link_;
  test::NetnsBridge user_link_;
  test::FakeAdb no_fake_adb_;  // the programs get the real adb
  test::TempDir files_;
  InNetns<test::FakeDeviceProcess> devices_;
  InNetns<test::AdbServer> host_adb_;
  InNetns<test::AdbServer> user_adb_;
  InNetns<test::AppProcess> host_app_;
  InNetns<test::AppProcess> user_app_;
  std::string serial_;
};

TEST_F(OwnRelay, TheInvitePastedOnBothSidesSharesTheDevice) {
  const std::uint16_t remote_port = share_with_invite();
  ASSERT_NE(remote_port, 0) << testing::PrintToString(log_of(host_ns_));

  const test::PageView user = post(user_ns_, "/api/set-relay", {{"invite", init_.invite}});
  EXPECT_EQ(user.result, "中继已设置：" + RELAY_ADDRESS);
  EXPECT_EQ(user.relay_address, RELAY_ADDRESS);
  EXPECT_EQ(user.relay_pin, init_.pin);
  post(user_ns_, "/api/start-client", {{"token", user.token}, {"port", remote_port}});

  {
    SCOPED_TRACE("through 5038");
    const ChildOutput echoed =
        in_netns(user_ns_, [&] { return test::adb_at(5038, {"-s", serial_, "shell", "echo", "through", "5038"}); });
    EXPECT_EQ(echoed.stdout_text, "through 5038\n") << echoed.stderr_text;
  }
  {
    SCOPED_TRACE("through the user's own adb");
    const std::uint16_t endpoint = port_in_log(user_ns_, "已加入本机 adb：127.0.0.1:");
    ASSERT_NE(endpoint, 0) << testing::PrintToString(log_of(user_ns_));
    const std::string joined = "127.0.0.1:" + std::to_string(endpoint);
    ASSERT_TRUE(user_adb_.with([&](test::AdbServer& s) { return s.wait_for_state(joined, "device"); }));
    const ChildOutput echoed =
        user_adb_.with([&](test::AdbServer& s) { return s.adb({"-s", joined, "shell", "echo", "own", "adb"}); });
    EXPECT_EQ(echoed.stdout_text, "own adb\n") << echoed.stderr_text;
  }
  EXPECT_EQ(lines_starting(host_ns_, MISMATCH) + lines_starting(user_ns_, MISMATCH), 0u);
}

// The pin of another key: a relay other than the one the invite was made
// for, or someone in between. The device host is shared through the right
// one, so there is something that could have been carried.
TEST_F(OwnRelay, AWrongPinConnectsToNothingAndSaysSoOnce) {
  const std::uint16_t remote_port = share_with_invite();
  ASSERT_NE(remote_port, 0) << testing::PrintToString(log_of(host_ns_));
  std::string wrong = init_.pin;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  const test::PageView user = post(user_ns_, "/api/set-relay", {{"address", RELAY_ADDRESS}, {"pin", wrong}});
  ASSERT_EQ(user.result, "中继已设置：" + RELAY_ADDRESS);
  post(user_ns_, "/api/start-client", {{"token", init_.token()}, {"port", remote_port}, {"ownAdb", false}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ChildOutput refused =
        in_netns(user_ns_, [&] { return test::adb_at(5038, {"-s", serial_, "shell", "echo", "never"}); });
    EXPECT_EQ(refused.stdout_text.find("never"), std::string::npos);
    EXPECT_NE(refused.exit_status, 0);
  }
  const std::string line = MISMATCH + "应为 " + wrong + "，收到 " + init_.pin;
  EXPECT_TRUE(test::wait_until([&] { return lines_starting(user_ns_, line) == 1; }, PATIENCE, test::PAGE_POLL))
      << testing::PrintToString(log_of(user_ns_));
  EXPECT_EQ(lines_starting(user_ns_, MISMATCH), 1u) << "once for the whole run of failures";
  // The relay never saw the user's upgrade, so nothing reached the device.
  EXPECT_EQ(relay_->count_events(test::event_named("open", {{"role", "adb-client"}})), 0u);
  EXPECT_EQ(relay_->count_events(test::event_named("paired")), 0u);
}

}  // namespace
}  // namespace zorvane
