// Two machines and a relay, nothing but Zorvane: the relay in one network
// namespace, the device host (its own adb server, two fake devices, the whole
// program in server mode) in a second, and the user (the whole program in
// client mode, and the adb client) in a third. The device host and the user
// reach the relay's port through bridges and nothing else: the device host
// accepts nothing from outside, and the relay reaches no adb server. So every
// byte a command moves went through the device host's own data connections,
// and through its scope guard.

#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/adb_host.hpp"
#include "app/child_process.hpp"
#include "client_mode_fixture.hpp"
#include "program/control_client.hpp"
#include "support/adb_server.hpp"
#include "support/app_process.hpp"
#include "support/fake_device_process.hpp"
#include "support/netns.hpp"
#include "support/product_relay_process.hpp"
#include "support/temp_dir.hpp"
#include "support/two_machines.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::in_netns;
using test::InNetns;

constexpr std::size_t MIB = 1024 * 1024;
constexpr auto PATIENCE = 60s;
constexpr std::uint16_t CLIENT_PORT = 5038;

using test::sha256_of_file;

// The user has no adb server of their own: client mode stands in for one.
class TwoMachines : public test::RelayMachines {
 protected:
  TwoMachines()
      : devices_(host_ns_, test::FakeDeviceOptions{.count = 2, .model = "Shared"}),
        adb_(host_ns_),
        host_app_(host_ns_, no_fake_adb_, test::real_adb_program(adb_->port())),
        user_app_(user_ns_, no_fake_adb_, test::real_adb_program(std::nullopt)) {}

  template <class F>
  decltype(auto) on_host(F&& f) {
    return in_netns(host_ns_, std::forward<F>(f));
  }
  template <class F>
  decltype(auto) on_user(F&& f) {
    return in_netns(user_ns_, std::forward<F>(f));
  }

  void SetUp() override {
    for (std::size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(adb_.with([&](test::AdbServer& s) { return s.connect(devices_->port(i), devices_->model(i)); }));
    shared_ = devices_->serial(0);
    other_ = devices_->serial(1);
    on_host([] { test::send_request("POST", "/api/start-server", R"({"token":"test-token"})"); });
    remote_port_ = remote_port_of(shared_);
    ASSERT_NE(remote_port_, 0) << testing::PrintToString(host_log());
    start_client("test-token", remote_port_);
  }

  std::vector<std::string> host_log() {
    return on_host([] { return test::current_page().log; });
  }
  std::vector<std::string> user_log() {
    return on_user([] { return test::current_page().log; });
  }

  // The last port the device host's log gives `serial`; 0 when none came.
  std::uint16_t remote_port_of(const std::string& serial, std::size_t nth = 1) {
    const std::string prefix = serial + ": 远程端口 ";
    std::vector<std::string> ports;
    test::wait_until(
        [&] {
          ports.clear();
          for (const std::string& line : host_log())
            if (line.starts_with(prefix)) ports.push_back(line.substr(prefix.size()));
          return ports.size() >= nth;
        },
        PATIENCE, test::PAGE_POLL);
    return ports.size() >= nth ? static_cast<std::uint16_t>(std::stoul(ports[nth - 1])) : 0;
  }

  void start_client(const std::string& token, std::uint16_t port) {
    on_user([&] {
      test::send_request("POST", "/api/start-client",
                         R"({"token":")" + token + R"(","port":)" + std::to_string(port) + R"(,"ownAdb":false})");
    });
  }

  // The adb client on the user's machine, at client mode's port.
  ChildOutput user_adb(const std::vector<std::string>& args) {
    return on_user([&] { return test::adb_at(CLIENT_PORT, args); });
  }

  // What the device host's adb server is: its pid and the devices it lists.
  struct HostAdb {
    pid_t pid = 0;
    std::vector<std::string> serials;
  };
  HostAdb host_adb() {
    HostAdb seen;
    seen.pid = test::adb_server_pid(host_ns_);
    const ChildOutput listed = adb_.with([](test::AdbServer& s) { return s.adb({"devices"}); });
    for (const auto& device : test::parse_long_listing(listed.stdout_text)) seen.serials.push_back(device.serial);
    return seen;
  }

  std::vector<std::string> on_shared(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", shared_});
    return args;
  }

  InNetns<test::FakeDeviceProcess> devices_;
  InNetns<test::AdbServer> adb_;
  InNetns<test::AppProcess> host_app_;
  InNetns<test::AppProcess> user_app_;
  std::string shared_;
  std::string other_;
  std::uint16_t remote_port_ = 0;
};

TEST_F(TwoMachines, CommandsReachTheSharedDeviceOnly) {
  const test::ListedDevice shared_on_host =
      *adb_.with([&](test::AdbServer& s) { return s.find_device(shared_); });
  const std::string transport_id = shared_on_host.details.at("transport_id");

  const ChildOutput listing = user_adb({"devices", "-l"});
  const auto listed = test::parse_long_listing(listing.stdout_text);
  ASSERT_EQ(listed.size(), 1u) << listing.stdout_text << listing.stderr_text;
  EXPECT_EQ(listed[0].serial, shared_);
  EXPECT_EQ(listed[0].state, "device");
  EXPECT_EQ(listed[0].details.at("model"), devices_->model(0));

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } commands[] = {
      {"shell with -s", on_shared({"shell", "echo", "with", "serial"}), "with serial\n"},
      // Without -s the device host's server would refuse: it has two devices.
      {"shell without -s", {"shell", "echo", "any"}, "any\n"},
      {"shell with -t", {"-t", transport_id, "shell", "echo", "by", "id"}, "by id\n"},
      {"wait-for-device", {"wait-for-device"}, ""},
      {"get-state", {"get-state"}, "device\n"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    const ChildOutput ran = user_adb(c.args);
    EXPECT_EQ(ran.exit_status, 0) << ran.stderr_text;
    EXPECT_EQ(ran.stdout_text, c.out) << ran.stderr_text;
  }
  // Only the shared device was ever asked anything by the user. (The device
  // host itself lists each device's reverses when it starts sharing it, to
  // remove what an earlier run left behind.)
  const auto opened_on = [&](std::size_t device) {
    std::size_t n = 0;
    for (const auto& event : devices_->events().events())
      if (event.value("event", "") == "open" && event.value("device", -1) == static_cast<int>(device) &&
          event.value("service", "") != "reverse:list-forward")
        ++n;
    return n;
  };
  EXPECT_TRUE(test::wait_until([&] { return opened_on(0) >= 3; }, PATIENCE));
  EXPECT_EQ(opened_on(1), 0u);
  EXPECT_TRUE(relay_->count_events(test::event_named("paired")) >= std::size(commands));
}

TEST_F(TwoMachines, BulkTransfersArriveIntact) {
  const test::TempDir dir;
  const std::string path = "/fake/bytes/" + std::to_string(64 * MIB);
  const ChildOutput pulled = user_adb(on_shared({"pull", path, dir.file("big.bin")}));
  ASSERT_EQ(pulled.exit_status, 0) << pulled.stderr_text;
  const ChildOutput reference = adb_.with([&](test::AdbServer& s) {
    return s.adb({"-s", shared_, "pull", path, dir.file("direct.bin")});
  });
  ASSERT_EQ(reference.exit_status, 0) << reference.stderr_text;
  EXPECT_EQ(std::filesystem::file_size(dir.file("big.bin")), 64 * MIB);
  EXPECT_EQ(sha256_of_file(dir.file("big.bin")), sha256_of_file(dir.file("direct.bin")));

  {
    std::string bytes(8 * MIB, '\0');
    test::SeededBytes(21).fill(bytes.data(), bytes.size());
    test::write_file(dir.file("up.bin"), bytes);
  }
  const ChildOutput pushed = user_adb(on_shared({"push", dir.file("up.bin"), "/data/local/tmp/up.bin"}));
  ASSERT_EQ(pushed.exit_status, 0) << pushed.stdout_text << pushed.stderr_text;
  const ChildOutput back = user_adb(on_shared({"pull", "/data/local/tmp/up.bin", dir.file("back.bin")}));
  ASSERT_EQ(back.exit_status, 0) << back.stderr_text;
  EXPECT_EQ(sha256_of_file(dir.file("back.bin")), sha256_of_file(dir.file("up.bin")));
}

// A request sent raw on a fresh connection to client mode: what comes back
// before the end.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const test::LocalClient client = test::connect_local(port);
  if (!client.connected() || !client.send_all(request)) return "<no connection>";
  return client.read_to_end().data;
}

TEST_F(TwoMachines, NothingElseOfTheDeviceHostIsReached) {
  const HostAdb before = host_adb();
  ASSERT_NE(before.pid, 0);
  ASSERT_EQ(before.serials.size(), 2u);
  const std::string transport_id =
      adb_.with([&](test::AdbServer& s) { return s.find_device(shared_); })->details.at("transport_id");

  // The adb tool's own way: kill-server says nothing and exits 0 whatever the
  // server answered; the others report the refusal.
  const ChildOutput killed = user_adb({"kill-server"});
  EXPECT_EQ(killed.exit_status, 0) << killed.stderr_text;
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* said;
  } refused[] = {
      {"connect", {"connect", "127.0.0.1:1"}, "not allowed on a shared device"},
      {"forward", on_shared({"forward", "tcp:4501", "tcp:4502"}), "not allowed on a shared device"},
      // A reverse works only through the device in the user's own adb.
      {"reverse", on_shared({"reverse", "tcp:4503", "tcp:4504"}), "adb reverse works only through the remote device"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const ChildOutput ran = user_adb(c.args);
    EXPECT_NE(ran.exit_status, 0) << ran.stdout_text;
    EXPECT_NE((ran.stdout_text + ran.stderr_text).find(c.said), std::string::npos) << ran.stdout_text << ran.stderr_text;
  }
  // Sent raw, after prefixes that the adb tool would not choose by itself.
  for (const std::string& request : std::vector<std::string>{"host-usb:kill", "host-transport-id:" + transport_id + ":kill"}) {
    SCOPED_TRACE(request);
    const std::string answer = on_user([&] { return raw_exchange(CLIENT_PORT, wire::frame_host_request(request)); });
    EXPECT_TRUE(answer.starts_with("FAIL")) << answer;
  }

  const HostAdb after = host_adb();
  EXPECT_EQ(after.pid, before.pid) << "the device host's adb server was replaced";
  EXPECT_EQ(after.serials, before.serials);
  EXPECT_EQ(on_host([] { return test::port_accepts(4501); }), false) << "a forward opened on the device host";
  const std::vector<std::string> log = host_log();
  for (const std::string service : {"host:kill", "host:connect:127.0.0.1:1", "host-usb:kill"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), shared_ + ": 已拒绝远程请求 " + service), log.end())
        << service << " in " << testing::PrintToString(log);
  }
}

TEST_F(TwoMachines, TokensPortsAndTheEndOfSharing) {
  // A wrong token gets nothing: the relay refuses the upgrade.
  on_user([] { test::send_request("POST", "/api/stop-client"); });
  start_client("not-the-token", remote_port_);
  const ChildOutput refused = user_adb({"devices"});
  EXPECT_EQ(refused.stdout_text.find(shared_), std::string::npos) << refused.stdout_text;
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const std::string& line : user_log())
          if (line.starts_with("远程连接失败：HTTP error: 401")) return true;
        return false;
      },
      PATIENCE, test::PAGE_POLL))
      << testing::PrintToString(user_log());
  on_user([] { test::send_request("POST", "/api/stop-client"); });
  start_client("test-token", remote_port_);

  // A restarted relay gives the device the port it had.
  relay_.with([](test::ProductRelayProcess& r) { r.restart(); });
  EXPECT_EQ(remote_port_of(shared_, 2), remote_port_);
  const ChildOutput after_restart = user_adb(on_shared({"shell", "echo", "again"}));
  EXPECT_EQ(after_restart.stdout_text, "again\n") << after_restart.stderr_text;

  // Sharing stopped: the next command fails with the relay's word, and the
  // relay keeps nothing of the device host.
  on_host([] { test::send_request("POST", "/api/stop-server"); });
  EXPECT_TRUE(relay_->wait_for_event(test::event_named("unregistered", {{"deviceId", shared_}}), PATIENCE));
  EXPECT_TRUE(relay_->wait_for_event(test::event_named("unregistered", {{"deviceId", other_}}), PATIENCE));
  const ChildOutput offline = user_adb(on_shared({"shell", "echo", "gone"}));
  EXPECT_NE(offline.exit_status, 0);
  EXPECT_NE(offline.stderr_text.find("device host offline"), std::string::npos) << offline.stderr_text;
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::set<long long> open;
        for (const auto& event : relay_->events()) {
          const std::string name = event.value("event", "");
          const std::string role = event.value("role", "");
          if (name == "open" && role != "adb-client") open.insert(event.value("id", -1LL));
          if (name == "closed") open.erase(event.value("id", -1LL));
        }
        return open.empty();
      },
      PATIENCE))
      << "a connection of the device host is still open at the relay";
}

// How many connections each side keeps ready at the relay: the user's
// client connections that carry nothing, and the device's ready data
// connections (the relay's own count, from its last word on them).
struct ReadyAtRelay {
  std::size_t user = 0;
  std::size_t device = 0;
  std::size_t carrying = 0;  // connections of paired carries not yet closed, either side
  bool operator==(const ReadyAtRelay&) const = default;
};
ReadyAtRelay ready_at_relay(const test::ProductRelayProcess& relay, const std::string& serial) {
  ReadyAtRelay ready;
  std::set<long long> clients;
  std::set<long long> carrying;
  for (const auto& event : relay.events()) {
    const std::string name = event.value("event", "");
    if (name == "open" && event.value("role", "") == "adb-client") clients.insert(event.value("id", -1LL));
    if (name == "paired") {
      carrying.insert(event.value("client", -1LL));
      carrying.insert(event.value("data", -1LL));
    }
    if (name == "closed") {
      clients.erase(event.value("id", -1LL));
      carrying.erase(event.value("id", -1LL));
    }
    if (name == "paired") clients.erase(event.value("client", -1LL));
    if (name == "ready" && event.value("deviceId", "") == serial) ready.device = event.value("ready", 0u);
  }
  ready.user = clients.size();
  ready.carrying = carrying.size();
  return ready;
}

// Client mode sits idle for a minute: its ready connections and the device
// host's stay as they are, answering each other's pings, with no failure.
TEST_F(TwoMachines, IdleForAMinuteChangesNothing) {
  ASSERT_EQ(user_adb({"get-state"}).stdout_text, "device\n");
  // A failure on either side would show at the relay as a connection that
  // closes or opens.
  const auto changes = [&] {
    std::size_t count = 0;
    for (const auto& event : relay_->events()) {
      const std::string name = event.value("event", "");
      if (name == "closed" || name == "open" || name == "ready" || name == "refused") ++count;
    }
    return count;
  };
  // Settled: the replacements for what that command used are open, the
  // connections that carried it have closed on both sides, and the relay has
  // seen no change for a few seconds (just after a command, under load, both
  // sides may still be adjusting how many they keep ready).
  const ReadyAtRelay settled{.user = 3, .device = 2, .carrying = 0};
  bool quiet = false;
  const auto settle_by = std::chrono::steady_clock::now() + PATIENCE;
  while (!quiet && std::chrono::steady_clock::now() < settle_by) {
    ASSERT_TRUE(test::wait_until([&] { return ready_at_relay(*relay_, shared_) == settled; }, PATIENCE))
        << testing::PrintToString(ready_at_relay(*relay_, shared_).device);
    const std::size_t seen = changes();
    quiet = !test::wait_until([&] { return changes() != seen; }, 3s, 100ms) &&
            ready_at_relay(*relay_, shared_) == settled;
  }
  ASSERT_TRUE(quiet) << "the relay kept seeing connections open and close";
  const std::size_t changes_before = changes();
  const std::size_t user_lines_before = user_log().size();
  const auto something_changed = [&] { return changes() != changes_before; };
  // Waits out the minute (four rounds of keep-alive pings each way) for a change that must not come.
  EXPECT_FALSE(test::wait_until(something_changed, 60s, 100ms));
  EXPECT_EQ(ready_at_relay(*relay_, shared_), settled);
  EXPECT_EQ(user_log().size(), user_lines_before) << testing::PrintToString(user_log());
  EXPECT_EQ(user_adb({"get-state"}).stdout_text, "device\n");
}

}  // namespace
}  // namespace zorvane
