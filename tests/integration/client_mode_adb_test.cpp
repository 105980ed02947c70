// The real ADB peer: a Debian adb server on a spare port, the relay joined to
// it, and the adb client pointed at our listener. Whatever the client prints
// through the tunnel must be what it prints against the server directly. With
// a fake device attached to that server, the same holds for shell commands,
// a 64 MiB read and a push and pull.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/child_process.hpp"
#include "client_mode_fixture.hpp"
#include "support/adb_server.hpp"
#include "support/fake_device_process.hpp"
#include "support/temp_dir.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::adb_at;
using test::relay_event;

constexpr std::size_t MIB = 1024 * 1024;

double median_ms(std::uint16_t port, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    adb_at(port, {"devices"});
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

TEST(ClientModeAdb, AdbThroughTheTunnelPrintsWhatItPrintsDirectly) {
  test::StoppedRuns stopped;
  test::AdbServer server;
  const std::uint16_t server_port = server.port();
  test::RelayProcess relay(test::relay_options(server.address()));
  test::ClientMode mode(stopped, relay.base());
  ASSERT_NE(mode.port, 0);

  const std::vector<std::vector<std::string>> commands = {{"devices", "-l"}, {"get-state"}, {"devices"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front() + (command.size() > 1 ? " " + command[1] : ""));
    const ChildOutput direct = adb_at(server_port, command);
    const ChildOutput tunnelled = adb_at(mode.port, command);
    ASSERT_TRUE(direct.ran && tunnelled.ran);
    EXPECT_EQ(tunnelled.stdout_text, direct.stdout_text);
    EXPECT_EQ(tunnelled.stderr_text, direct.stderr_text);
    EXPECT_EQ(tunnelled.exit_status, direct.exit_status);
  }
  // The tunnelled runs really went through the relay to the server.
  EXPECT_GE(relay.wait_for_count(relay_event("joined"), commands.size()), commands.size());
  EXPECT_EQ(test::count_log_prefix(mode.state, "远程连接失败："), 0u);

  constexpr int runs = 20;
  const double direct_ms = median_ms(server_port, runs);
  const double tunnel_ms = median_ms(mode.port, runs);
  std::printf("[ measure  ] adb devices, median of %d: direct %.1f ms, through the tunnel %.1f ms\n", runs,
              direct_ms, tunnel_ms);
}

std::string sha256_of(const std::string& bytes) {
  test::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

using test::sha256_of_file;

// The adb rig with a device: a fake device attached to the test's adb
// server, the relay joined to that server, and client mode in front of the
// relay. Every command runs twice, straight at the server and through the
// tunnel.
class ClientModeFakeDevice : public testing::Test {
 protected:
  ClientModeFakeDevice()
      : device_(test::FakeDeviceOptions{.model = "Zorvane_Fake"}),
        relay_(test::relay_options(server_.address())),
        mode_(stopped_, relay_.base()),
        serial_(device_.serial()) {}

  void SetUp() override {
    ASSERT_NE(mode_.port, 0);
    ASSERT_TRUE(server_.connect(device_.port(), device_.model()));
  }

  struct Runs {
    ChildOutput direct;
    ChildOutput tunnelled;
  };
  Runs run_both(const std::vector<std::string>& args) const {
    return {adb_at(server_.port(), args), adb_at(mode_.port, args)};
  }
  std::vector<std::string> on_device(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", serial_});
    return args;
  }
  // How many streams the device opened for `service`, once at least
  // `expected` have been reported (the event lines trail the commands).
  std::size_t opened(const std::string& service, std::size_t expected) const {
    const auto match = test::event_named("open", {{"service", service}});
    test::wait_until([&] { return device_.events().count_events(match) >= expected; }, 10s);
    return device_.events().count_events(match);
  }

  test::StoppedRuns stopped_;  // first, so that it goes after the relay
  test::AdbServer server_;
  test::FakeDeviceProcess device_;
  test::RelayProcess relay_;
  test::ClientMode mode_;
  const std::string serial_;
};

TEST_F(ClientModeFakeDevice, ShellCommandsAndTheListingMatchDirect) {
  const std::string model = device_.model();
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> stdout_text;  // what the direct run must print, where it is known
  } cases[] = {
      {{"devices", "-l"}, std::nullopt},
      {on_device({"get-state"}), "device\n"},
      {on_device({"shell", "echo", "hello", "world"}), "hello world\n"},
      // The client passes its words on as one line; the device's shell splits it.
      {on_device({"shell", "echo 'two  spaces' \"and \\\"quotes\\\"\""}), "two  spaces and \"quotes\"\n"},
      {on_device({"shell", "getprop", "ro.product.model"}), model + "\n"},
      {on_device({"shell", "getprop"}), std::nullopt},
      {on_device({"shell", "no_such_tool", "-x"}), "/system/bin/sh: no_such_tool: inaccessible or not found\n"},
      {on_device({"shell", "cat", "/data/local/tmp/absent"}),
       "cat: /data/local/tmp/absent: No such file or directory\n"},
      // No such device: the server's refusal has to come through as well.
      {{"-s", "127.0.0.1:1", "shell", "echo", "x"}, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    SCOPED_TRACE(name);
    const Runs runs = run_both(c.args);
    ASSERT_TRUE(runs.direct.ran && runs.tunnelled.ran);
    if (c.stdout_text) {
      EXPECT_EQ(runs.direct.stdout_text, *c.stdout_text);
    }
    EXPECT_EQ(runs.tunnelled.stdout_text, runs.direct.stdout_text);
    EXPECT_EQ(runs.tunnelled.stderr_text, runs.direct.stderr_text);
    EXPECT_EQ(runs.tunnelled.exit_status, runs.direct.exit_status);
  }

  // The listing through the tunnel shows the fake device, ready, with its model.
  const ChildOutput listing = adb_at(mode_.port, {"devices", "-l"});
  const auto listed = test::parse_long_listing(listing.stdout_text);
  ASSERT_EQ(listed.size(), 1u) << listing.stdout_text;
  EXPECT_EQ(listed[0].serial, serial_);
  EXPECT_EQ(listed[0].state, "device");
  EXPECT_EQ(listed[0].details.at("model"), model);
  const std::string properties = adb_at(mode_.port, on_device({"shell", "getprop"})).stdout_text;
  EXPECT_NE(properties.find("[ro.product.model]: [" + model + "]\n"), std::string::npos) << properties;

  // Both runs of each shell command reached the device; the refused one none.
  EXPECT_EQ(opened("shell:echo hello world", 2), 2u);
  EXPECT_EQ(opened("shell:getprop ro.product.model", 2), 2u);
  EXPECT_EQ(opened("shell:echo x", 0), 0u);
  EXPECT_GE(relay_.wait_for_count(relay_event("joined"), std::size(cases)), std::size(cases));
  EXPECT_EQ(test::count_log_prefix(mode_.state, "远程连接失败："), 0u);
}

TEST_F(ClientModeFakeDevice, Reads64MiBThroughTheTunnelAsDirectly) {
  const std::string path = "/fake/bytes/" + std::to_string(64 * MIB);
  const Runs runs = run_both(on_device({"shell", "cat", path}));
  ASSERT_TRUE(runs.direct.ran && runs.tunnelled.ran);
  EXPECT_EQ(runs.direct.exit_status, 0) << runs.direct.stderr_text;
  EXPECT_EQ(runs.tunnelled.exit_status, runs.direct.exit_status);
  EXPECT_EQ(runs.tunnelled.stderr_text, runs.direct.stderr_text);
  EXPECT_EQ(runs.direct.stdout_text.size(), 64 * MIB);
  EXPECT_EQ(runs.tunnelled.stdout_text.size(), 64 * MIB);
  const std::string direct_sha = sha256_of(runs.direct.stdout_text);
  EXPECT_EQ(sha256_of(runs.tunnelled.stdout_text), direct_sha);

  // The device's file service hands out the same bytes as its shell, so the
  // stream above is the file and not something both paths garbled alike.
  const test::TempDir dir;
  const ChildOutput pulled = adb_at(server_.port(), on_device({"pull", path, dir.file("big.bin")}));
  ASSERT_EQ(pulled.exit_status, 0) << pulled.stderr_text;
  EXPECT_EQ(std::filesystem::file_size(dir.file("big.bin")), 64 * MIB);
  EXPECT_EQ(sha256_of_file(dir.file("big.bin")), direct_sha);
}

TEST_F(ClientModeFakeDevice, PushThenPullOf8MiBThroughTheTunnelAsDirectly) {
  const test::TempDir dir;
  const std::string local = dir.file("up.bin");
  {
    std::string bytes(8 * MIB, '\0');
    test::SeededBytes(42).fill(bytes.data(), bytes.size());
    test::write_file(local, bytes);
  }
  const std::string local_sha = sha256_of_file(local);

  const struct {
    const char* name;
    std::uint16_t port;
  } paths[] = {{"direct", server_.port()}, {"tunnel", mode_.port}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    const std::string remote = std::string("/data/local/tmp/") + p.name + ".bin";
    const ChildOutput pushed = adb_at(p.port, on_device({"push", local, remote}));
    ASSERT_EQ(pushed.exit_status, 0) << pushed.stdout_text << pushed.stderr_text;
    EXPECT_NE(pushed.stdout_text.find("1 file pushed"), std::string::npos) << pushed.stdout_text;
    EXPECT_TRUE(device_.events().wait_for_event(
        test::event_named("stored", {{"path", remote}, {"size", 8 * MIB}}), 30s));

    const std::string back = dir.file(std::string(p.name) + "-back.bin");
    const ChildOutput pulled = adb_at(p.port, on_device({"pull", remote, back}));
    ASSERT_EQ(pulled.exit_status, 0) << pulled.stdout_text << pulled.stderr_text;
    EXPECT_EQ(std::filesystem::file_size(back), 8 * MIB);
    EXPECT_EQ(sha256_of_file(back), local_sha);
  }
}

}  // namespace
}  // namespace zorvane
