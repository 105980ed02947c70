// Carried streams over links that go silent without a FIN: three machines as
// in the two-machines tests (the relay, the device host with its adb server
// and a fake device, the user), joined only by bridges, and a bridge frozen
// with SIGSTOP stands for a dropped NAT entry or a closed lid. Both modes run
// in this process, inside their namespaces, with keep-alive at PING and the
// relay's carry keep-alive the same; the program keeps 15 s.
//
// A silent link on either side ends the streams it carried, on both sides,
// with one log line per run of losses; a quiet stream, or one whose reader
// pauses, lives on; a thawed link works again without a restart.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "wire/adb_host.hpp"
#include "fake_device/device_files.hpp"
#include "support/adb_server.hpp"
#include "support/fake_device_process.hpp"
#include "support/local_client.hpp"
#include "support/mode_runs.hpp"
#include "support/netns.hpp"
#include "support/netns_bridge.hpp"
#include "support/scoped_env.hpp"
#include "support/two_machines.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::in_netns;
using test::InNetns;

constexpr auto PING = 2s;
const std::string PING_SECONDS = "2";
constexpr auto LOST_AFTER = 2 * PING;
constexpr auto CONNECT_DEADLINE = 4s;
// Every wait for something that must come: generous, the machine may be busy.
constexpr auto PATIENCE = std::chrono::duration_cast<std::chrono::seconds>(CONNECT_DEADLINE + LOST_AFTER + 20s);
const std::string RELAY_BASE_IN_NAMESPACES = "wss://localhost:" + std::to_string(test::PROGRAM_RELAY_PORT);
const std::string USER_LOSS = "远程连接中断：";

class CarryLiveness : public test::RelayMachines {
 protected:
  CarryLiveness()
      : RelayMachines({"--carry-ping-seconds", PING_SECONDS}),
        devices_(host_ns_, test::FakeDeviceOptions{.count = 1, .model = "Quiet"}),
        adb_(host_ns_) {}

  void SetUp() override {
    ASSERT_TRUE(adb_.with([&](test::AdbServer& s) { return s.connect(devices_->port(0), devices_->model(0)); }));
    serial_ = devices_->serial(0);
    for (const auto& [name, value] : test::adb_environment(adb_->port())) env_.set(name, value);
    in_netns(host_ns_, [&] {
      host_.share(serial_, devices_->model(0), "test-token", RELAY_BASE_IN_NAMESPACES,
                  {.connect_deadline = CONNECT_DEADLINE, .keep_alive = PING});
    });
    const std::string prefix = serial_ + ": 远程端口 ";
    ASSERT_TRUE(test::wait_until([&] { return test::count_log_prefix(host_.state, prefix) > 0; }, PATIENCE));
    for (const std::string& message : test::log_messages(host_.state))
      if (message.starts_with(prefix)) remote_port_ = static_cast<std::uint16_t>(std::stoul(message.substr(prefix.size())));
    in_netns(user_ns_, [&] {
      user_ = std::make_unique<test::ClientMode>(
          stopped_, RELAY_BASE_IN_NAMESPACES, remote_port_,
          test::WarmUp{.settings = {.first_pause = 200ms, .connect_deadline = CONNECT_DEADLINE, .keep_alive = PING}});
    });
    ASSERT_NE(user_->port, 0);
  }

  // A stream to the shared device through client mode's port, as an adb
  // client opens one; not connected() unless both OKAYs came.
  test::LocalClient open_stream(const std::string& service) {
    test::LocalClient client = in_netns(user_ns_, [&] { return test::connect_local(user_->port, PATIENCE); });
    if (!client.connected() ||
        !client.send_all(wire::frame_host_request("host:transport:" + serial_) + wire::frame_host_request(service)) ||
        client.read_exactly(8) != "OKAYOKAY")
      return {};
    return client;
  }

  // A command on the user's side, through client mode's port.
  std::string user_shell(const std::string& text) {
    return in_netns(user_ns_, [&] { return test::adb_at(user_->port, {"shell", "echo", text}); }).stdout_text;
  }

  std::size_t lines_of(const AppState& state, const std::string& prefix) { return test::count_log_prefix(state, prefix); }
  std::size_t fake_device_events(const std::string& name) {
    return devices_->events().count_events(test::event_named(name, {{"service", "shell:"}}));
  }

  InNetns<test::FakeDeviceProcess> devices_;
  InNetns<test::AdbServer> adb_;
  test::ScopedEnv env_;
  test::SharedDevices host_;
  test::StoppedRuns stopped_;
  std::unique_ptr<test::ClientMode> user_;
  std::string serial_;
  std::uint16_t remote_port_ = 0;
};

// Waits, up to the client's patience, for the stream to end; bytes before
// the end are read and dropped. False when it stayed open.
bool ends(const test::LocalClient& client) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = client.read_some(buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

TEST_F(CarryLiveness, TheUsersLinkGoingSilentEndsItsStreamsOnBothSides) {
  std::vector<test::LocalClient> quiet;
  for (int i = 0; i < 2; ++i) {
    quiet.push_back(open_stream("shell:"));
    ASSERT_TRUE(quiet.back().connected());
  }
  {
    const test::Frozen frozen(user_link_);
    for (const test::LocalClient& stream : quiet) EXPECT_TRUE(ends(stream));
    // A new command fails too, by the connect deadline or keep-alive.
    const test::LocalClient late = in_netns(user_ns_, [&] { return test::connect_local(user_->port, PATIENCE); });
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.send_all(wire::frame_host_request("host:transport:" + serial_) + wire::frame_host_request("shell:echo late")));
    EXPECT_TRUE(ends(late));
    // The relay ended the device host's side of both: its connections to its
    // adb server closed, and the device's streams with them.
    EXPECT_TRUE(test::wait_until([&] { return fake_device_events("stream-closed") == 2; }, PATIENCE));
    EXPECT_TRUE(relay_->wait_for_event(test::event_named("carry-ended", {{"endedBy", "client"}}), PATIENCE));
    EXPECT_EQ(lines_of(user_->state, USER_LOSS), 1u) << testing::PrintToString(test::log_messages(user_->state));
    EXPECT_TRUE(test::wait_until([&] { return lines_of(host_.state, serial_ + ": " + USER_LOSS) > 0; }, PATIENCE));
    EXPECT_EQ(lines_of(host_.state, serial_ + ": " + USER_LOSS), 1u)
        << testing::PrintToString(test::log_messages(host_.state));
  }
  EXPECT_EQ(user_shell("back"), "back\n");
}

TEST_F(CarryLiveness, TheDeviceHostsLinkGoingSilentEndsTheUsersStreamThroughTheRelay) {
  const test::LocalClient quiet = open_stream("shell:");
  ASSERT_TRUE(quiet.connected());
  {
    const test::Frozen frozen(host_link_);
    // The user's link lives: only the relay, watching both sides, can tell.
    EXPECT_TRUE(ends(quiet));
    EXPECT_TRUE(relay_->wait_for_event(test::event_named("carry-ended", {{"endedBy", "device"}}), PATIENCE));
    EXPECT_TRUE(test::wait_until([&] { return lines_of(user_->state, USER_LOSS) > 0; }, PATIENCE));
    // The device host finds out by itself, and closes its adb connection.
    EXPECT_TRUE(test::wait_until([&] { return fake_device_events("stream-closed") == 1; }, PATIENCE));
    EXPECT_TRUE(test::wait_until([&] { return lines_of(host_.state, serial_ + ": " + USER_LOSS) == 1; }, PATIENCE))
        << testing::PrintToString(test::log_messages(host_.state));
  }
  // Registered again (the registration was lost with the link), with a data
  // connection of the new registration ready: then commands go through as
  // before.
  const auto registered = test::event_named("registered", {{"deviceId", serial_}});
  ASSERT_TRUE(test::wait_until([&] { return relay_->count_events(registered) >= 2; }, PATIENCE));
  long long agent = 0;
  for (const auto& event : relay_->events())
    if (registered(event)) agent = event.value("id", 0LL);
  EXPECT_TRUE(relay_->wait_for_event(
      [agent](const nlohmann::json& e) { return e.value("event", "") == "ready" && e.value("id", 0LL) > agent; },
      PATIENCE));
  EXPECT_EQ(user_shell("back"), "back\n");
}

// Reads `size` more bytes of the fake device's endless stream and checks
// them against it, from `offset` on; false at the first difference or end.
bool read_on(const test::LocalClient& stream, std::uint64_t& offset, std::size_t size) {
  std::string expected(1 << 16, '\0');
  std::string got(1 << 16, '\0');
  while (size > 0) {
    const ssize_t n = stream.read_some(got.data(), std::min(got.size(), size));
    if (n <= 0) return false;
    fake_device::generated_bytes(offset, expected.data(), static_cast<std::size_t>(n));
    if (got.compare(0, static_cast<std::size_t>(n), expected, 0, static_cast<std::size_t>(n)) != 0) return false;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TEST_F(CarryLiveness, QuietStreamsAndPausedReadersLiveOn) {
  const test::LocalClient quiet = open_stream("shell:");
  // Like a logcat: the device has more to say than any buffer on the way holds.
  const test::LocalClient stream = open_stream("shell:cat /fake/bytes/4294967295");
  ASSERT_TRUE(quiet.connected());
  ASSERT_TRUE(stream.connected());
  std::uint64_t offset = 0;
  ASSERT_TRUE(read_on(stream, offset, 1u << 20));
  // The reader stops for several keep-alive periods: back-pressure reaches
  // the device, every side holds its reading back, and nothing ends; nor
  // does the quiet stream beside it.
  const auto anything_ended = [&] {
    return relay_->count_events(test::event_named("carry-ended")) > 0 || lines_of(user_->state, USER_LOSS) > 0 ||
           lines_of(host_.state, serial_ + ": " + USER_LOSS) > 0;
  };
  EXPECT_FALSE(test::wait_until(anything_ended, 6 * LOST_AFTER, 100ms)) << relay_->output();
  EXPECT_TRUE(read_on(stream, offset, 8u << 20)) << "at byte " << offset;
  ASSERT_TRUE(quiet.send_all("echo still\n"));
  EXPECT_EQ(quiet.read_exactly(6), "still\n");
  EXPECT_FALSE(anything_ended());
}

}  // namespace
}  // namespace zorvane
