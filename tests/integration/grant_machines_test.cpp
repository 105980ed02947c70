// Grants between machines: a device host sharing two devices through the
// product relay, and a user who holds nothing but a grant's invite for one of
// them. Each machine is a network namespace (see two_machines.hpp).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "program/control_client.hpp"
#include "support/adb_server.hpp"
#include "support/app_process.hpp"
#include "support/fake_device_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/two_machines.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::in_netns;
using test::InNetns;

// Timeout for every wait on pages, logs and relay events in these tests.
constexpr auto PATIENCE = 60s;
// The port the user's client mode serves adb on, where at_5038 sends its commands.
constexpr std::uint16_t CLIENT_PORT = 5038;

test::AppOptions host_options(std::uint16_t adb_port) {
  test::AppOptions options = test::real_adb_program(adb_port);
  // Only the host app gets this variable; the user app runs with plain real-adb options.
  options.env.emplace_back("ZORVANE_TEST_ANY_GRANT_LIFETIME", "1");
  return options;
}

class GrantMachines : public test::RelayMachines {
 protected:
  // Members start in declaration order, so the devices and both adb servers exist before the apps,
  // whose options read the adb ports; each lives in its machine's namespace.
  GrantMachines()
      : devices_(host_ns_, test::FakeDeviceOptions{.count = 2, .model = "Lent"}),
        host_adb_(host_ns_),
        user_adb_(user_ns_),
        host_app_(host_ns_, no_fake_adb_, host_options(host_adb_->port())),
        user_app_(user_ns_, no_fake_adb_, test::real_adb_program(user_adb_->port())) {}

  void SetUp() override {
    // Puts both fake devices online in the host's adb server before the host app starts sharing.
    for (std::size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(host_adb_.with([&](test::AdbServer& s) { return s.connect(devices_->port(i), devices_->model(i)); }));
    // Device 0 is the one the tests lend through grants; device 1 stays with the host.
    lent_ = devices_->serial(0);
    kept_ = devices_->serial(1);
    // Starts the host's server mode with the test token.
    in_netns(host_ns_, [] { test::send_request("POST", "/api/start-server", R"({"token":"test-token"})"); });
    // Waits until the host log has a remote-port line for each serial, showing both devices
    // registered with the relay.
    for (const std::string& serial : {lent_, kept_})
      ASSERT_TRUE(test::wait_until([&] { return lines_starting(host_ns_, serial + ": 远程端口 ") > 0; }, PATIENCE,
                                   test::PAGE_POLL));
  }

  // Reads the app page's log as seen from inside ns.
  static std::vector<std::string> log_of(const test::Netns& ns) {
    return in_netns(ns, [] { return test::current_page().log; });
  }
  static std::size_t lines_starting(const test::Netns& ns, const std::string& prefix) {
    std::size_t count = 0;
    for (const std::string& line : log_of(ns)) count += line.starts_with(prefix);
    return count;
  }

  // The device host's grant for `serial`, as the API answers it.
  nlohmann::json grant(const std::string& serial, int seconds) {
    const test::HttpReply reply = in_netns(host_ns_, [&] {
      return test::send_request("POST", "/api/grant", nlohmann::json{{"serial", serial}, {"seconds", seconds}}.dump());
    });
    // Parses without exceptions: a bad body gives a discarded value, on which the tests'
    // contains("invite") check fails.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  void revoke(const std::string& id) {
    in_netns(host_ns_, [&] { test::send_request("POST", "/api/revoke-grant", nlohmann::json{{"id", id}}.dump()); });
  }
  // Starts client mode on the user's machine with this one invite and no token.
  void join(const std::string& invite) {
    in_netns(user_ns_, [&] {
      test::send_request("POST", "/api/start-client", nlohmann::json{{"invites", {invite}}}.dump());
    });
  }
  ChildOutput at_5038(const std::vector<std::string>& args) {
    return in_netns(user_ns_, [&] { return test::adb_at(CLIENT_PORT, args); });
  }
  // Polls the user's log for a line with this prefix until PATIENCE runs out.
  bool user_log_has(const std::string& prefix) {
    return test::wait_until([&] { return lines_starting(user_ns_, prefix) > 0; }, PATIENCE, test::PAGE_POLL);
  }

  InNetns<test::FakeDeviceProcess> devices_;
  InNetns<test::AdbServer> host_adb_;
  InNetns<test::AdbServer> user_adb_;
  InNetns<test::AppProcess> host_app_;
  InNetns<test::AppProcess> user_app_;
  // Serials of the lent and the kept device, set in SetUp.
  std::string lent_;
  std::string kept_;
};

TEST_F(GrantMachines, AGrantReachesItsOneDeviceAndIsNoToken) {
  // 86400 seconds, a day, so the grant cannot end during the test.
  const nlohmann::json made = grant(lent_, 86400);
  ASSERT_TRUE(made.contains("invite")) << made.dump();
  const std::string invite = made["invite"];
  // The invite carries a grant and never the relay token.
  EXPECT_NE(invite.find("grant="), std::string::npos);
  EXPECT_EQ(invite.find("token="), std::string::npos);
  const std::string id = made["id"];
  // The page lists it, and the relay logged it with the same id.
  EXPECT_TRUE(test::wait_until(
      [&] { return in_netns(host_ns_, [] { return test::send_request("GET", "/").body; }).find(id) != std::string::npos; },
      PATIENCE, test::PAGE_POLL));
  // The relay logs the grant under the same id and for the lent device only.
  EXPECT_TRUE(relay_->wait_for_event(test::event_named("grant-made", {{"grant", id}, {"deviceId", lent_}}), PATIENCE));

  join(invite);
  const ChildOutput lent = at_5038({"-s", lent_, "shell", "echo", "lent"});
  EXPECT_EQ(lent.stdout_text, "lent\n") << lent.stderr_text;
  // The kept device is out of the grant's reach: no output and a non-zero exit.
  const ChildOutput kept = at_5038({"-s", kept_, "shell", "echo", "kept"});
  EXPECT_EQ(kept.stdout_text.find("kept"), std::string::npos);
  EXPECT_NE(kept.exit_status, 0);
  // The device listing shows the lent serial and not the kept one.
  const ChildOutput listed = at_5038({"devices"});
  EXPECT_NE(listed.stdout_text.find(lent_), std::string::npos) << listed.stdout_text;
  EXPECT_EQ(listed.stdout_text.find(kept_), std::string::npos) << listed.stdout_text;

  // The user's log names the local endpoint where client mode joined the device to the user's own
  // adb; the number after it is its port, and 0 means it never appeared.
  const std::uint16_t endpoint = static_cast<std::uint16_t>(
      in_netns(user_ns_, [] { return test::number_in_page_log("已加入本机 adb：127.0.0.1:", PATIENCE, test::PAGE_POLL); }));
  ASSERT_NE(endpoint, 0) << testing::PrintToString(log_of(user_ns_));
  const std::string joined = "127.0.0.1:" + std::to_string(endpoint);
  // The user's own adb server sees the joined device online and can run a shell on it.
  ASSERT_TRUE(user_adb_.with([&](test::AdbServer& s) { return s.wait_for_state(joined, "device"); }));
  const ChildOutput own =
      user_adb_.with([&](test::AdbServer& s) { return s.adb({"-s", joined, "shell", "echo", "own", "adb"}); });
  EXPECT_EQ(own.stdout_text, "own adb\n") << own.stderr_text;
  // The relay logs that the grant was used for the lent device.
  EXPECT_TRUE(relay_->wait_for_event(test::event_named("grant-used", {{"grant", id}, {"deviceId", lent_}}), PATIENCE));
}

TEST_F(GrantMachines, RevokingEndsALongReadAndTheClientSaysWhy) {
  const nlohmann::json made = grant(lent_, 86400);
  ASSERT_TRUE(made.contains("invite")) << made.dump();
  join(made["invite"]);
  ASSERT_EQ(at_5038({"-s", lent_, "shell", "echo", "ready"}).stdout_text, "ready\n");

  const test::TempDir dir;
  const std::string target = dir.file("big.bin");
  // 2^30, so the pulled path asks for a size no pull finishes before the revoke.
  const std::string gib = std::to_string(std::uint64_t{1} << 30);
  const SpawnedChild pull = in_netns(user_ns_, [&] {
    return spawn_program(find_on_path("adb"), {"-H", "127.0.0.1", "-P", std::to_string(CLIENT_PORT), "-s", lent_,
                                               "pull", "/fake/bytes/" + gib, target});
  });
  // The output descriptors are closed at once, since nothing reads them.
  ASSERT_GT(pull.pid, 0);
  ::close(pull.stdout_fd);
  ::close(pull.stderr_fd);
  // Revokes only once more than 1 MiB has landed, so the grant ends mid-transfer.
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(target, ec) > (1u << 20);
      },
      PATIENCE));
  revoke(made["id"]);
  int status = 0;
  ASSERT_TRUE(wait_for_child(pull.pid, status));
  // Any end but a clean exit with status 0 counts as cut off.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pull went on to its end";
  // adb removes what it pulled when a pull fails; a file left must be short.
  std::error_code ec;
  const auto left = std::filesystem::file_size(target, ec);
  // A missing file passes, while one that exists must be shorter than the full 2^30 bytes.
  if (!ec) EXPECT_LT(left, std::uint64_t{1} << 30);
  EXPECT_TRUE(user_log_has("分享已撤销")) << testing::PrintToString(log_of(user_ns_));
  // After the revoke a fresh command through client mode must not reach the device.
  const ChildOutput after = at_5038({"-s", lent_, "shell", "echo", "after"});
  EXPECT_EQ(after.stdout_text.find("after"), std::string::npos);
  EXPECT_TRUE(relay_->wait_for_event(test::event_named("grant-revoked", {{"grant", made["id"]}}), PATIENCE));
}

TEST_F(GrantMachines, AGrantRunsOutByItself) {
  // A 3-second grant, so it expires while the test is still waiting.
  const nlohmann::json made = grant(lent_, 3);
  ASSERT_TRUE(made.contains("invite")) << made.dump();
  join(made["invite"]);
  EXPECT_TRUE(user_log_has("分享已到期")) << testing::PrintToString(log_of(user_ns_));
  EXPECT_TRUE(relay_->wait_for_event(test::event_named("grant-expired", {{"grant", made["id"]}}), PATIENCE));
  // Once expired, the grant no longer reaches the lent device.
  const ChildOutput after = at_5038({"-s", lent_, "shell", "echo", "after"});
  EXPECT_EQ(after.stdout_text.find("after"), std::string::npos);
}

}  // namespace
}  // namespace zorvane
