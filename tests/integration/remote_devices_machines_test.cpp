// One user, two phones of two colleagues at once: two device hosts, each with
// an owner (a token) of its own and one device, share through one product
// relay; the user holds a grant's invite for each and joins both in one
// client mode. Each machine is a network namespace (see two_machines.hpp).
// Setting the machines up costs seconds, so every case shares one set; each
// case ends with client mode stopped.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Deadline for every wait in this file on a registration, a join or a device going offline; each
// of those waits polls the page at PAGE_POLL.
constexpr auto PATIENCE = 60s;

// A device host: its device, its adb server, and the program sharing the
// device with its owner's token.
struct DeviceHost {
  // Members are built in declaration order, not init-list order: ns first, then link and device
  // inside it, then adb, so that app can take adb->port(); moving adb below app would read a
  // server not yet built.
  DeviceHost(const char* name, const test::Netns& relay_ns, std::uint16_t relay_port, const std::string& model)
      : ns(name),
        link(ns, test::PROGRAM_RELAY_PORT, relay_ns, relay_port),
        device(ns, test::FakeDeviceOptions{.count = 1, .model = model}),
        adb(ns),
        app(ns, no_fake_adb, test::real_adb_program(adb->port())) {}
  test::Netns ns;
  test::NetnsBridge link;
  // Handed to the program only as a constructor argument; it is declared above app so it already
  // exists when app is built.
  test::FakeAdb no_fake_adb;  // the program gets the real adb
  InNetns<test::FakeDeviceProcess> device;
  InNetns<test::AdbServer> adb;
  InNetns<test::AppProcess> app;
};

// Declaration order is the build order: state exists before relay reads its file, relay before
// user_link, a and b take relay->port(), and a and b come up last; destruction runs in reverse, so
// the device hosts go before the relay.
struct Machines {
  // The relay accepts exactly two tokens, one per owner, and keeps its port records in the suite's
  // temporary directory.
  Machines()
      : relay(relay_ns, test::ProductRelayOptions{.tokens = {"owner-a", "owner-b"}, .state_file = state.file("ports.json")}),
        user_link(user_ns, test::PROGRAM_RELAY_PORT, relay_ns, relay->port()),
        user_adb(user_ns),
        user_app(user_ns, no_fake_adb, test::real_adb_program(user_adb->port())) {}
  test::Netns relay_ns{"relay"};
  test::Netns user_ns{"user"};
  test::TempDir state;
  InNetns<test::ProductRelayProcess> relay;
  test::NetnsBridge user_link;
  test::FakeAdb no_fake_adb;
  InNetns<test::AdbServer> user_adb;
  InNetns<test::AppProcess> user_app;
  DeviceHost a{"device host A", relay_ns, relay->port(), "Anna"};
  DeviceHost b{"device host B", relay_ns, relay->port(), "Bert"};
};

// Reads the program's current page from inside ns, so each call returns that machine's log as it
// is now.
std::vector<std::string> log_of(const test::Netns& ns) {
  return in_netns(ns, [] { return test::current_page().log; });
}

class RemoteDevicesMachines : public testing::Test {
 protected:
  // Runs once for all cases; if either host fails to share, machines_ is dropped, so each SetUp
  // skips instead of running against a half-shared set.
  static void SetUpTestSuite() {
    machines_ = std::make_unique<Machines>();
    const testing::AssertionResult up = share_both();
    EXPECT_TRUE(up);
    if (!up) machines_.reset();
  }
  // Each owner shares the device of their own machine.
  static testing::AssertionResult share_both() {
    // Hosts go one at a time: A is connected and registered before B's adb connect starts.
    for (DeviceHost* host : {&machines_->a, &machines_->b}) {
      const testing::AssertionResult connected =
          host->adb.with([&](test::AdbServer& s) { return s.connect(host->device->port(0), host->device->model(0)); });
      // The first failing host ends the loop, so B is not tried when A fails.
      if (!connected) return connected;
      // The token is chosen by host identity and must match one of the two the relay was given.
      const std::string token = host == &machines_->a ? "owner-a" : "owner-b";
      in_netns(host->ns, [&] {
        test::send_request("POST", "/api/start-server", nlohmann::json{{"token", token}}.dump());
      });
      const std::string serial = host->device->serial(0);
      // Registration counts once any log line begins with the device serial and the remote-port
      // prefix.
      const bool registered = test::wait_until(
          [&] {
            for (const std::string& line : log_of(host->ns))
              if (line.starts_with(serial + ": 远程端口 ")) return true;
            return false;
          },
          PATIENCE, test::PAGE_POLL);
      if (!registered)
        return testing::AssertionFailure() << host->ns.name() << " did not register: "
                                           << testing::PrintToString(log_of(host->ns));
    }
    return testing::AssertionSuccess();
  }
  static void TearDownTestSuite() { machines_.reset(); }

  void SetUp() override {
    if (!machines_) GTEST_SKIP() << "the machines could not be set up";
  }
  // Every case leaves client mode stopped, whatever it got to.
  void TearDown() override {
    // Posted even when the case already stopped client mode, so one failed case cannot leave
    // devices joined for the next.
    if (machines_) in_netns(machines_->user_ns, [] { test::send_request("POST", "/api/stop-client"); });
  }

  static nlohmann::json grant(DeviceHost& host) {
    const test::HttpReply reply = in_netns(host.ns, [&] {
      return test::send_request("POST", "/api/grant",
                                nlohmann::json{{"serial", host.device->serial(0)}, {"seconds", 3600}}.dump());
    });
    // Parsing without exceptions turns a non-JSON reply into a discarded value, whose
    // contains("invite") is false, so join_both fails the case instead of throwing.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  static void revoke(DeviceHost& host, const std::string& id) {
    in_netns(host.ns, [&] { test::send_request("POST", "/api/revoke-grant", nlohmann::json{{"id", id}}.dump()); });
  }
  static test::PageView user_page() { return in_netns(machines_->user_ns, [] { return test::current_page(); }); }
  static test::PageView user_post(const std::string& target, const nlohmann::json& body) {
    return in_netns(machines_->user_ns, [&] { return test::read_page(test::send_request("POST", target, body.dump()).body); });
  }
  // Only the HTTP status comes back. In these cases device 1 is A's and device 2 is B's, matching
  // the invite order in join_both.
  static int leave(int number) {
    return in_netns(machines_->user_ns, [&] {
      return test::send_request("POST", "/api/leave-device", nlohmann::json{{"device", number}}.dump()).status;
    });
  }
  static ChildOutput user_adb(const std::vector<std::string>& args) {
    return machines_->user_adb.with([&](test::AdbServer& s) { return s.adb(args); });
  }
  // An empty state is used by the cases to wait until the serial has gone from the user's adb
  // server.
  static testing::AssertionResult wait_for_state(const std::string& serial, const std::string& state) {
    return machines_->user_adb.with([&](test::AdbServer& s) { return s.wait_for_state(serial, state); });
  }

  // Both grants made, both invites given in one start, and both devices
  // ready in the user's own adb: their addresses there, in start order.
  static std::vector<std::string> join_both(std::vector<std::string>* ids = nullptr) {
    const nlohmann::json made_a = grant(machines_->a);
    const nlohmann::json made_b = grant(machines_->b);
    // A missing invite on either side, including an unparsable reply, fails the case; the empty
    // result then stops the caller at its size assertion.
    if (!made_a.contains("invite") || !made_b.contains("invite")) {
      ADD_FAILURE() << made_a.dump() << " " << made_b.dump();
      return {};
    }
    // ids[0] is A's grant and ids[1] is B's; the revoke case relies on that order.
    if (ids) *ids = {made_a["id"], made_b["id"]};
    const test::PageView started =
        user_post("/api/start-client", {{"invites", {made_a["invite"], made_b["invite"]}}});
    EXPECT_EQ(started.result, "客户端模式已启动");
    std::vector<std::string> addresses;
    const bool ready = test::wait_until(
        [&] {
          const test::PageView page = user_page();
          addresses.clear();
          for (const auto& remote : page.remotes)
            if (remote.state == "device") addresses.push_back(remote.address);
          return addresses.size() == 2;
        },
        PATIENCE, test::PAGE_POLL);
    if (!ready) {
      ADD_FAILURE() << "both devices did not join: " << testing::PrintToString(log_of(machines_->user_ns));
      return {};
    }
    // The page's view alone is not enough: each address must also reach device state in the user's
    // own adb server.
    for (const std::string& address : addresses) EXPECT_TRUE(wait_for_state(address, "device"));
    return addresses;
  }

  static std::unique_ptr<Machines> machines_;
};

std::unique_ptr<Machines> RemoteDevicesMachines::machines_;

TEST_F(RemoteDevicesMachines, BothDevicesAnswerAndLeavingOneKeepsTheOther) {
  const std::vector<std::string> joined = join_both();
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(user_adb({"-s", joined[0], "shell", "echo", "from", "A"}).stdout_text, "from A\n");
  EXPECT_EQ(user_adb({"-s", joined[1], "shell", "echo", "from", "B"}).stdout_text, "from B\n");
  // The client port serves the first.
  const std::string first_serial = machines_->a.device->serial(0);
  // Runs in the user's namespace against the fixed port with A's serial, and expects A's model in
  // the reply.
  const ChildOutput at_port = in_netns(machines_->user_ns, [&] {
    return test::adb_at(5038, {"-s", first_serial, "shell", "getprop", "ro.product.model"});
  });
  EXPECT_EQ(at_port.stdout_text, "Anna\n") << at_port.stderr_text;

  // Leaving device 1 must drop joined[0] while joined[1] keeps answering shell commands.
  ASSERT_EQ(leave(1), 200);
  EXPECT_TRUE(wait_for_state(joined[0], ""));
  EXPECT_EQ(user_adb({"-s", joined[1], "shell", "echo", "still", "B"}).stdout_text, "still B\n");
  const test::PageView page = user_page();
  ASSERT_EQ(page.remotes.size(), 1u);
  EXPECT_EQ(page.remotes[0].number, 2);
  EXPECT_EQ(page.status, "客户端运行中");
  // The client port went with its device (taken here to show it is free:
  // an adb client pointed at a free port might start a server there).
  const int held = in_netns(machines_->user_ns, [] { return test::hold_port(5038); });
  EXPECT_GE(held, 0);
  if (held >= 0) ::close(held);

  const test::PageView stopped = user_post("/api/stop-client", nlohmann::json::object());
  EXPECT_TRUE(stopped.remotes.empty());
  // Stopping client mode must also drop the remaining device, joined[1], from the user's adb
  // server.
  EXPECT_TRUE(wait_for_state(joined[1], ""));
}

TEST_F(RemoteDevicesMachines, StopClientEndsEveryDevice) {
  const std::vector<std::string> joined = join_both();
  ASSERT_EQ(joined.size(), 2u);
  const test::PageView stopped = user_post("/api/stop-client", nlohmann::json::object());
  EXPECT_EQ(stopped.status, "空闲");
  EXPECT_TRUE(stopped.remotes.empty());
  for (const std::string& address : joined) EXPECT_TRUE(wait_for_state(address, ""));
}

TEST_F(RemoteDevicesMachines, ARevokedGrantShowsOnlyItsDeviceOffline) {
  std::vector<std::string> ids;
  const std::vector<std::string> joined = join_both(&ids);
  ASSERT_EQ(joined.size(), 2u);
  // The revoke is sent on B's host with B's grant id, so A's grant is left untouched.
  revoke(machines_->b, ids[1]);
  EXPECT_TRUE(test::wait_until(
      [&] {
        const test::PageView page = user_page();
        // Both entries must stay listed, with only the second, B's, marked offline.
        return page.remotes.size() == 2 && page.remotes[1].state == "offline";
      },
      PATIENCE, test::PAGE_POLL))
      << testing::PrintToString(log_of(machines_->user_ns));
  EXPECT_EQ(user_page().remotes[0].state, "device");
  EXPECT_EQ(user_adb({"-s", joined[0], "shell", "echo", "A", "goes", "on"}).stdout_text, "A goes on\n");
  // The revoked device stays listed but no longer answers, so its shell command must exit nonzero.
  EXPECT_NE(user_adb({"-s", joined[1], "shell", "echo", "x"}).exit_status, 0);
}

}  // namespace
}  // namespace zorvane
