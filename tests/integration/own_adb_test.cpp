// The remote device in the user's own adb server. Three machines as in the
// two-machines tests: the relay, the device host (its adb server, a fake
// device, the whole program in server mode) and the user, who here has an
// adb server of their own that the program joins the device to. Only the
// device's streams cross the relay; the user's host requests stay with the
// user's server.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adb/transport_message.hpp"
#include "app/child_process.hpp"
#include "client_mode_fixture.hpp"
#include "program/control_client.hpp"
#include "remote/client_mode.hpp"
#include "support/adb_server.hpp"
#include "support/app_process.hpp"
#include "support/fake_device_process.hpp"
#include "support/netns.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_echo.hpp"
#include "support/tcp_source.hpp"
#include "support/temp_dir.hpp"
#include "support/two_machines.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::in_netns;
using test::InNetns;
using test::Netns;

constexpr std::size_t MIB = 1024 * 1024;
constexpr auto PATIENCE = 60s;
constexpr std::uint16_t CLIENT_PORT = 5038;  // client mode's port on the user's machine
const std::string JOINED = "已加入本机 adb：";

// Reads exactly `size` bytes; fewer when the stream ends or fails first.
std::string read_exact(const test::LocalClient& client, std::size_t size) {
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = client.read_some(data.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

std::optional<TransportHeader> read_message(const test::LocalClient& client, std::string& payload) {
  const std::string head = read_exact(client, transport::HEADER_BYTES);
  if (head.size() != transport::HEADER_BYTES) return std::nullopt;
  std::array<char, transport::HEADER_BYTES> bytes{};
  std::copy(head.begin(), head.end(), bytes.begin());
  const auto header = decode_transport_header(bytes);
  if (header) payload = read_exact(client, header->data_length);
  return header;
}

std::vector<std::string> log_of(const Netns& ns) {
  return in_netns(ns, [] { return test::current_page().log; });
}

// The number after `prefix` in the first log line that starts with it; 0
// when none came in time.
std::uint16_t port_in_log(const std::function<std::vector<std::string>()>& log, const std::string& prefix) {
  std::uint16_t port = 0;
  test::wait_until(
      [&] {
        for (const std::string& line : log())
          if (line.starts_with(prefix)) port = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
        return port != 0;
      },
      PATIENCE, test::PAGE_POLL);
  return port;
}

// The device host shares one fake device; the user has an adb server of
// their own, which the derived fixture's client mode joins the device to.
class SharedDevice : public test::RelayMachines {
 protected:
  SharedDevice()
      : devices_(host_ns_, test::FakeDeviceOptions{.count = 1, .model = "Joined"}),
        host_adb_(host_ns_),
        user_adb_(user_ns_),
        host_app_(host_ns_, no_fake_adb_, test::real_adb_program(host_adb_->port())) {}

  // Server mode on the device host; the device's remote port.
  void share() {
    ASSERT_TRUE(host_adb_.with([&](test::AdbServer& s) { return s.connect(devices_->port(0), devices_->model(0)); }));
    shared_ = devices_->serial(0);
    start_sharing();
    remote_port_ = port_in_log([&] { return log_of(host_ns_); }, shared_ + ": 远程端口 ");
    ASSERT_NE(remote_port_, 0);
  }
  void start_sharing() {
    in_netns(host_ns_, [] { test::send_request("POST", "/api/start-server", R"({"token":"test-token"})"); });
  }

  void joined_at(std::uint16_t endpoint_port) {
    endpoint_port_ = endpoint_port;
    joined_ = "127.0.0.1:" + std::to_string(endpoint_port_);
  }

  // The adb client on the user's machine, against the user's own server.
  ChildOutput user_adb(std::vector<std::string> args) {
    return user_adb_.with([&](test::AdbServer& s) { return s.adb(args); });
  }
  std::vector<std::string> on_joined(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", joined_});
    return args;
  }
  testing::AssertionResult joined_state(const std::string& state) {
    return user_adb_.with([&](test::AdbServer& s) { return s.wait_for_state(joined_, state); });
  }

  InNetns<test::FakeDeviceProcess> devices_;
  InNetns<test::AdbServer> host_adb_;
  InNetns<test::AdbServer> user_adb_;
  InNetns<test::AppProcess> host_app_;
  std::string shared_;
  std::uint16_t remote_port_ = 0;
  std::uint16_t endpoint_port_ = 0;
  std::string joined_;
};

// The user's side is the whole program, in client mode.
class OwnAdb : public SharedDevice {
 protected:
  OwnAdb() : user_app_(user_ns_, no_fake_adb_, test::real_adb_program(user_adb_->port())) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(share());
    in_netns(user_ns_, [&] {
      test::send_request("POST", "/api/start-client",
                         R"({"token":"test-token","port":)" + std::to_string(remote_port_) + "}");
    });
    joined_at(port_in_log([&] { return log_of(user_ns_); }, JOINED + "127.0.0.1:"));
    ASSERT_NE(endpoint_port_, 0) << testing::PrintToString(log_of(user_ns_));
  }

  InNetns<test::TcpEcho> echo_{host_ns_};  // a port on the device's loopback
  InNetns<test::AppProcess> user_app_;
};

// One fixture for the whole life of a joined device, in the order a user
// meets it: listed, used, its server restarted, host services refused,
// server mode beside it, and gone at the stop.
TEST_F(OwnAdb, TheRemoteDeviceLivesInTheUsersOwnAdb) {
  EXPECT_GE(endpoint_port_, 1024);
  EXPECT_TRUE(endpoint_port_ < 5555 || endpoint_port_ > 5585) << endpoint_port_;
  const pid_t host_server = test::adb_server_pid(host_ns_);
  ASSERT_NE(host_server, 0);

  {
    SCOPED_TRACE("listed with its model");
    ASSERT_TRUE(joined_state("device"));
    const auto listed = test::parse_long_listing(user_adb({"devices", "-l"}).stdout_text);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].serial, joined_);
    EXPECT_EQ(listed[0].details.at("model"), devices_->model(0));
  }
  {
    SCOPED_TRACE("shell");
    const ChildOutput echoed = user_adb(on_joined({"shell", "echo", "from", "afar"}));
    EXPECT_EQ(echoed.exit_status, 0) << echoed.stderr_text;
    EXPECT_EQ(echoed.stdout_text, "from afar\n") << echoed.stderr_text;
  }
  {
    SCOPED_TRACE("push and pull of 64 MiB");
    const test::TempDir dir;
    const std::string path = "/fake/bytes/" + std::to_string(64 * MIB);
    const ChildOutput pulled = user_adb(on_joined({"pull", path, dir.file("big.bin")}));
    ASSERT_EQ(pulled.exit_status, 0) << pulled.stderr_text;
    const ChildOutput reference = host_adb_.with(
        [&](test::AdbServer& s) { return s.adb({"-s", shared_, "pull", path, dir.file("direct.bin")}); });
    ASSERT_EQ(reference.exit_status, 0) << reference.stderr_text;
    EXPECT_EQ(std::filesystem::file_size(dir.file("big.bin")), 64 * MIB);
    EXPECT_EQ(test::sha256_of_file(dir.file("big.bin")), test::sha256_of_file(dir.file("direct.bin")));
    {
      std::string bytes(64 * MIB, '\0');
      test::SeededBytes(7).fill(bytes.data(), bytes.size());
      test::write_file(dir.file("up.bin"), bytes);
    }
    const ChildOutput pushed = user_adb(on_joined({"push", dir.file("up.bin"), "/data/local/tmp/up.bin"}));
    ASSERT_EQ(pushed.exit_status, 0) << pushed.stdout_text << pushed.stderr_text;
    const ChildOutput back = user_adb(on_joined({"pull", "/data/local/tmp/up.bin", dir.file("back.bin")}));
    ASSERT_EQ(back.exit_status, 0) << back.stderr_text;
    EXPECT_EQ(test::sha256_of_file(dir.file("back.bin")), test::sha256_of_file(dir.file("up.bin")));
  }
  {
    SCOPED_TRACE("a forward listens on the user's machine and reaches the device's port");
    const std::uint16_t local = in_netns(user_ns_, [] { return test::closed_port(); });
    const std::string target = "tcp:" + std::to_string(echo_->port());
    const ChildOutput forwarded = user_adb(on_joined({"forward", "tcp:" + std::to_string(local), target}));
    ASSERT_EQ(forwarded.exit_status, 0) << forwarded.stderr_text;
    // adb streams have no half-close: the echo is read back before the end.
    const std::string sent = "through the forward";
    const std::string echoed = in_netns(user_ns_, [&] {
      const test::LocalClient client = test::connect_local(local);
      if (!client.connected() || !client.send_all(sent)) return std::string("none");
      return read_exact(client, sent.size());
    });
    EXPECT_EQ(echoed, sent);
    EXPECT_EQ(echo_->accepted(), 1u);
    EXPECT_FALSE(in_netns(host_ns_, [&] { return test::port_accepts(local); }));
  }
  {
    SCOPED_TRACE("a reverse through the joined device: the device host's server only gets one toward Zorvane");
    const ChildOutput reversed = user_adb(on_joined({"reverse", "tcp:6100", "tcp:6200"}));
    EXPECT_EQ(reversed.exit_status, 0) << reversed.stdout_text << reversed.stderr_text;
    const std::string listed = user_adb(on_joined({"reverse", "--list"})).stdout_text;
    EXPECT_NE(listed.find(" tcp:6100 tcp:6200\n"), std::string::npos) << listed;
    const auto host_rules = [&] {
      return host_adb_.with([&](test::AdbServer& s) { return s.adb({"-s", shared_, "reverse", "--list"}); }).stdout_text;
    };
    const std::string on_host = host_rules();
    EXPECT_NE(on_host.find(" tcp:6100 localabstract:zorvane-reverse-"), std::string::npos) << on_host;
    EXPECT_EQ(on_host.find("tcp:6200"), std::string::npos) << on_host;

    // Port 5038 leads to the device host's server unmarked: refused, with the way to do it.
    const ChildOutput through_5038 = in_netns(user_ns_, [&] {
      return test::adb_at(CLIENT_PORT, {"-H", "127.0.0.1", "-s", shared_, "reverse", "tcp:6300", "tcp:22"});
    });
    EXPECT_NE(through_5038.exit_status, 0);
    EXPECT_NE(through_5038.stderr_text.find("adb reverse works only through the remote device in your own adb"),
              std::string::npos)
        << through_5038.stderr_text;
    EXPECT_TRUE(test::wait_until(
        [&] {
          for (const std::string& line : log_of(host_ns_))
            if (line.find("reverse:forward:tcp:6300;tcp:22") != std::string::npos) return true;
          return false;
        },
        PATIENCE, test::PAGE_POLL))
        << testing::PrintToString(log_of(host_ns_));

    const ChildOutput removed = user_adb(on_joined({"reverse", "--remove-all"}));
    EXPECT_EQ(removed.exit_status, 0) << removed.stderr_text;
    EXPECT_EQ(host_rules().find("tcp:"), std::string::npos) << host_rules();
    EXPECT_EQ(user_adb(on_joined({"reverse", "--list"})).stdout_text.find("tcp:"), std::string::npos);
    EXPECT_EQ(test::adb_server_pid(host_ns_), host_server);
  }
  {
    SCOPED_TRACE("raw on the endpoint: an OPEN before the handshake, then host:kill");
    const std::string closed = in_netns(user_ns_, [&] {
      const test::LocalClient device = test::connect_local(endpoint_port_);
      if (!device.connected()) return std::string("no connection");
      device.send_all(encode_transport_message(transport::OPEN, 40, 0, std::string("shell:echo\0", 11)));
      std::string nothing;
      const auto early = read_message(device, nothing);
      if (!early || early->command != transport::CLSE || early->arg0 != 0 || early->arg1 != 40)
        return std::string("the early OPEN was not refused");
      device.send_all(encode_transport_message(transport::CNXN, transport::VERSION, transport::MAX_PAYLOAD,
                                               std::string("host::\0", 7)));
      std::string banner;
      const auto cnxn = read_message(device, banner);
      if (!cnxn || cnxn->command != transport::CNXN) return std::string("no CNXN");
      if (!banner.starts_with("device::")) return "banner " + banner;
      device.send_all(encode_transport_message(transport::OPEN, 41, 0, std::string("host:kill\0", 10)));
      std::string none;
      const auto answer = read_message(device, none);
      if (!answer) return std::string("no answer");
      if (answer->command != transport::CLSE || answer->arg0 != 0 || answer->arg1 != 41)
        return "answer " + std::to_string(answer->command);
      return std::string("CLSE");
    });
    EXPECT_EQ(closed, "CLSE");
    EXPECT_EQ(test::adb_server_pid(host_ns_), host_server);
  }
  {
    SCOPED_TRACE("the user's server restarts");
    user_adb_.with([](test::AdbServer& s) { s.kill_server(); });
    ASSERT_TRUE(user_adb_.with([](test::AdbServer& s) { return s.start_again(); }));
    EXPECT_TRUE(joined_state("device"));
    const ChildOutput again = user_adb(on_joined({"shell", "echo", "again"}));
    EXPECT_EQ(again.stdout_text, "again\n") << again.stderr_text;
    EXPECT_EQ(test::adb_server_pid(host_ns_), host_server) << "the device host's adb server was replaced";
  }
  {
    SCOPED_TRACE("server mode on the user's machine shares nothing it joined");
    in_netns(user_ns_, [] { test::send_request("POST", "/api/start-server", R"({"token":"user-token"})"); });
    const auto registered_joined = [&] {
      for (const auto& event : relay_->events())
        if (event.value("event", "") == "registered" && event.value("deviceId", "") == joined_) return true;
      return false;
    };
    // The device host's registration shows what one looks like at the relay.
    ASSERT_TRUE(relay_->count_events(test::event_named("registered")) >= 1u);
    EXPECT_FALSE(test::wait_until(registered_joined, 5s, 100ms));
    in_netns(user_ns_, [] { test::send_request("POST", "/api/stop-server"); });
  }
  {
    SCOPED_TRACE("stop-client takes it away");
    in_netns(user_ns_, [] { test::send_request("POST", "/api/stop-client"); });
    EXPECT_TRUE(joined_state(""));
  }
}

// What an app on the remote device gets from a connection to its own
// `port` (the fake device's loopback is the device host's): the echo of
// `message`, or less when the stream closes first.
std::string device_echo(const Netns& device_ns, std::uint16_t port, const std::string& message) {
  return in_netns(device_ns, [&] {
    const test::LocalClient client = test::connect_local(port);
    if (!client.connected() || !client.send_all(message)) return std::string("no connection");
    return read_exact(client, message.size());
  });
}

// adb reverse on the joined device, end to end: the device's connections
// reach the user's machine, and nothing of the device host is reachable
// that way or touched by it.
TEST_F(OwnAdb, ReversesReachTheUsersMachineOnly) {
  InNetns<test::TcpEcho> user_echo(user_ns_);
  const pid_t host_server = test::adb_server_pid(host_ns_);
  ASSERT_TRUE(joined_state("device"));
  const std::uint16_t device_port = in_netns(host_ns_, [] { return test::closed_port(); });
  const std::string device_side = "tcp:" + std::to_string(device_port);
  const std::string to_echo = "tcp:" + std::to_string(user_echo->port());
  {
    SCOPED_TRACE("a short message and 4 MiB through the reverse");
    const ChildOutput set = user_adb(on_joined({"reverse", device_side, to_echo}));
    ASSERT_EQ(set.exit_status, 0) << set.stderr_text;
    const auto [echoed, big] = in_netns(host_ns_, [&] {
      const test::LocalClient client = test::connect_local(device_port);
      std::string first = "no connection";
      if (client.connected() && client.send_all("through the reverse")) first = read_exact(client, 19);
      return std::make_pair(first, test::stream_through(client, 4 * MIB, 11));
    });
    EXPECT_EQ(echoed, "through the reverse");
    EXPECT_EQ(big.received, 4 * MIB);
    EXPECT_EQ(big.received_sha, big.sent_sha);
    EXPECT_EQ(user_echo->accepted(), 1u);
    EXPECT_EQ(echo_->accepted(), 0u);
  }
  {
    SCOPED_TRACE("a server of the user's that answers and closes: every byte arrives, then the end");
    std::string bundle(8 * MIB, '\0');
    for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>((i * 131) >> 3);
    InNetns<test::TcpSource> source(user_ns_, bundle);
    const std::uint16_t served = in_netns(host_ns_, [] { return test::closed_port(); });
    const ChildOutput set =
        user_adb(on_joined({"reverse", "tcp:" + std::to_string(served), "tcp:" + std::to_string(source->port())}));
    ASSERT_EQ(set.exit_status, 0) << set.stderr_text;
    for (int round = 0; round < 3; ++round) {
      const auto got = in_netns(host_ns_, [&] { return test::connect_local(served).read_to_end(); });
      EXPECT_EQ(got.error, 0);
      EXPECT_EQ(got.data.size(), bundle.size()) << "round " << round;
      EXPECT_TRUE(got.data == bundle) << "round " << round;
    }
  }
  {
    SCOPED_TRACE("tcp:0: the device picks the port, and adb prints it");
    const ChildOutput any = user_adb(on_joined({"reverse", "tcp:0", to_echo}));
    ASSERT_EQ(any.exit_status, 0) << any.stderr_text;
    const int chosen = std::atoi(any.stdout_text.c_str());
    ASSERT_GT(chosen, 0) << any.stdout_text;
    EXPECT_EQ(device_echo(host_ns_, static_cast<std::uint16_t>(chosen), "picked"), "picked");
  }
  {
    SCOPED_TRACE("a host side nobody listens on at the user's: closed; the device host's own port is never reached");
    const std::uint16_t other = in_netns(host_ns_, [] { return test::closed_port(); });
    const std::string host_port = "tcp:" + std::to_string(echo_->port());
    // The same number must be closed on the user's side, or this shows nothing.
    ASSERT_FALSE(in_netns(user_ns_, [&] { return test::port_accepts(echo_->port()); })) << host_port;
    const std::size_t users_before = user_echo->accepted();
    const ChildOutput set = user_adb(on_joined({"reverse", "tcp:" + std::to_string(other), host_port}));
    ASSERT_EQ(set.exit_status, 0) << set.stderr_text;
    EXPECT_EQ(device_echo(host_ns_, other, "anyone?"), "");
    EXPECT_EQ(echo_->accepted(), 0u);
    EXPECT_EQ(user_echo->accepted(), users_before);
    const ChildOutput ssh = user_adb(on_joined({"reverse", "tcp:" + std::to_string(other), "tcp:22"}));
    ASSERT_EQ(ssh.exit_status, 0) << ssh.stderr_text;
    EXPECT_EQ(device_echo(host_ns_, other, "ssh?"), "");
    // The user's server lived through both closes.
    EXPECT_EQ(device_echo(host_ns_, device_port, "still"), "still");
  }
  {
    SCOPED_TRACE("the owner's own reverse: never taken over, and it outlives the user's --remove-all");
    const std::uint16_t owners = in_netns(host_ns_, [] { return test::closed_port(); });
    const std::string owners_side = "tcp:" + std::to_string(owners);
    const auto host_adb = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"-s", shared_});
      return host_adb_.with([&](test::AdbServer& s) { return s.adb(args); });
    };
    ASSERT_EQ(host_adb({"reverse", owners_side, "tcp:" + std::to_string(echo_->port())}).exit_status, 0);
    EXPECT_NE(user_adb(on_joined({"reverse", owners_side, to_echo})).exit_status, 0);
    EXPECT_NE(user_adb(on_joined({"reverse", "--no-rebind", owners_side, to_echo})).exit_status, 0);
    EXPECT_NE(user_adb(on_joined({"reverse", "--remove", owners_side})).exit_status, 0);
    const std::string listed = user_adb(on_joined({"reverse", "--list"})).stdout_text;
    EXPECT_NE(listed.find(" " + device_side + " " + to_echo + "\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(owners_side), std::string::npos) << listed;
    const ChildOutput removed = user_adb(on_joined({"reverse", "--remove-all"}));
    ASSERT_EQ(removed.exit_status, 0) << removed.stderr_text;
    EXPECT_EQ(user_adb(on_joined({"reverse", "--list"})).stdout_text.find("tcp:"), std::string::npos);
    EXPECT_EQ(host_adb({"reverse", "--list"}).stdout_text.find("zorvane-reverse-"), std::string::npos);
    EXPECT_NE(host_adb({"reverse", "--list"}).stdout_text.find(" " + owners_side + " tcp:"), std::string::npos);
    EXPECT_EQ(device_echo(host_ns_, owners, "owner"), "owner");
    EXPECT_FALSE(in_netns(host_ns_, [&] { return test::port_accepts(device_port); }));
  }
  {
    SCOPED_TRACE("a reverse ends with client mode");
    ASSERT_EQ(user_adb(on_joined({"reverse", device_side, to_echo})).exit_status, 0);
    EXPECT_EQ(device_echo(host_ns_, device_port, "last"), "last");
    const std::size_t before = devices_->events().event_count();
    in_netns(user_ns_, [] { test::send_request("POST", "/api/stop-client"); });
    // Waited for on the device's word, not by connecting there meanwhile: an
    // app's connect that races the removal makes the device open a stream
    // the adb server has just forgotten, which adb 29 answers by aborting.
    EXPECT_TRUE(devices_->events().wait_for(
        test::event_named("reverse-closed", {{"device_side", device_side}}), PATIENCE,
        before).has_value());
    EXPECT_FALSE(in_netns(host_ns_, [&] { return test::port_accepts(device_port); }));
  }
  EXPECT_EQ(test::adb_server_pid(host_ns_), host_server);
}

// The user's side is client mode run by the test, inside the user's
// namespace, so that its waits can be shortened.
class OwnAdbOutage : public SharedDevice {
 protected:
  // Short enough that a test of a hang does not last, long enough that a
  // busy machine answers in time.
  static constexpr std::chrono::milliseconds OPEN_LIMIT{5000};

  OwnAdbOutage() : user_env_(test::adb_environment(user_adb_->port())) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(share());
    const std::string relay_base = "wss://localhost:" + std::to_string(test::PROGRAM_RELAY_PORT);
    client_.emplace(user_ns_, stopped_, relay_base, remote_port_);
    test::ClientMode& client = **client_;
    ASSERT_TRUE(client.run);
    begin_own_adb(*client.run, client.state, client.port, own_adb_);
    joined_at(port_in_log([&] { return test::log_messages(client.state); }, JOINED + "127.0.0.1:"));
    ASSERT_NE(endpoint_port_, 0) << testing::PrintToString(user_log());
  }

  std::vector<std::string> user_log() { return test::log_messages((*client_)->state); }
  bool logged(const std::string& message) { return test::wait_for_log((*client_)->state, message, PATIENCE); }
  std::size_t lines_starting(const std::string& prefix) {
    return test::count_log_prefix((*client_)->state, prefix);
  }

  // A command that must end by itself: a limit far beyond the open deadline
  // stands in for "for ever", and the check is that it did not need it.
  ChildOutput user_adb_bounded(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"60", "adb", "-H", "127.0.0.1", "-P", std::to_string(user_adb_->port())};
    all.insert(all.end(), args.begin(), args.end());
    return in_netns(user_ns_, [&] { return run_program("timeout", all); });
  }
  static testing::AssertionResult failed_by_itself(const ChildOutput& out) {
    if (!out.ran || !WIFEXITED(out.exit_status)) return testing::AssertionFailure() << "did not run to its end";
    const int status = WEXITSTATUS(out.exit_status);
    if (status == 124) return testing::AssertionFailure() << "still waiting after 60 s";
    if (status == 0) return testing::AssertionFailure() << "succeeded: " << out.stdout_text;
    return testing::AssertionSuccess() << out.stderr_text;
  }
  bool offline_or_gone() {
    const auto listed = user_adb_.with([&](test::AdbServer& s) { return s.find_device(joined_); });
    return !listed || listed->state == "offline";
  }

  OwnAdbSettings own_adb_{.open_deadline = OPEN_LIMIT};
  test::ScopedEnv user_env_;  // the run's adb commands reach the user's server
  test::StoppedRuns stopped_;
  std::optional<InNetns<test::ClientMode>> client_;
};

// The link through `bridge` is silent for the scope, thawed however it ends.
class FrozenLink {
 public:
  explicit FrozenLink(test::NetnsBridge& bridge) : bridge_(bridge) { bridge_.freeze(); }
  ~FrozenLink() { bridge_.thaw(); }
  FrozenLink(const FrozenLink&) = delete;
  FrozenLink& operator=(const FrozenLink&) = delete;

 private:
  test::NetnsBridge& bridge_;
};

const std::string OFFLINE = "远程设备离线：";
const std::string BACK = "远程设备已恢复：";

// The device host stops sharing and starts again: the joined device goes
// offline (commands fail at once, with adb's own words) and comes back under
// the same address, with nothing done on the user's side.
TEST_F(OwnAdbOutage, TheJoinedDeviceFollowsTheDeviceHost) {
  ASSERT_TRUE(joined_state("device"));
  ASSERT_EQ(user_adb(on_joined({"shell", "echo", "before"})).stdout_text, "before\n");
  // A reverse, as Metro users keep one: it ends with the device host's
  // sharing, and client mode sets it again once the device host is back.
  InNetns<test::TcpEcho> user_echo(user_ns_);
  const std::uint16_t device_port = in_netns(host_ns_, [] { return test::closed_port(); });
  const ChildOutput reversed = user_adb(
      on_joined({"reverse", "tcp:" + std::to_string(device_port), "tcp:" + std::to_string(user_echo->port())}));
  ASSERT_EQ(reversed.exit_status, 0) << reversed.stderr_text;
  EXPECT_EQ(device_echo(host_ns_, device_port, "before"), "before");
  const auto device_port_open = [&] { return in_netns(host_ns_, [&] { return test::port_accepts(device_port); }); };

  in_netns(host_ns_, [] { test::send_request("POST", "/api/stop-server"); });
  EXPECT_TRUE(test::wait_until([&] { return !device_port_open(); }, PATIENCE, test::PAGE_POLL));
  {
    SCOPED_TRACE("gone");
    EXPECT_TRUE(failed_by_itself(user_adb_bounded(on_joined({"shell", "echo", "gone"}))));
    EXPECT_TRUE(test::wait_until([&] { return offline_or_gone(); }, PATIENCE, test::PAGE_POLL));
    EXPECT_TRUE(logged(OFFLINE + joined_)) << testing::PrintToString(user_log());
    const ChildOutput refused = user_adb_bounded(on_joined({"shell", "echo", "still gone"}));
    EXPECT_TRUE(failed_by_itself(refused));
    EXPECT_TRUE(refused.stderr_text.find("offline") != std::string::npos ||
                refused.stderr_text.find("not found") != std::string::npos)
        << refused.stderr_text;
  }
  start_sharing();
  {
    SCOPED_TRACE("back");
    EXPECT_TRUE(joined_state("device"));
    EXPECT_TRUE(logged(BACK + joined_)) << testing::PrintToString(user_log());
    const ChildOutput again = user_adb(on_joined({"shell", "echo", "again"}));
    EXPECT_EQ(again.stdout_text, "again\n") << again.stderr_text;
    EXPECT_TRUE(test::wait_until(
        [&] { return device_port_open() && device_echo(host_ns_, device_port, "reverse again") == "reverse again"; },
        PATIENCE, test::PAGE_POLL));
  }
  EXPECT_EQ(lines_starting(OFFLINE), 1u) << testing::PrintToString(user_log());
  EXPECT_EQ(lines_starting(BACK), 1u) << testing::PrintToString(user_log());
}

// The link goes silent while the device is joined: once a command has
// failed for want of an answer, the device host is looked for, found
// missing and the device goes offline; when the link is back, so is the
// device.
TEST_F(OwnAdbOutage, ASilentLinkTakesTheDeviceOfflineUntilItIsBack) {
  ASSERT_TRUE(joined_state("device"));
  {
    const FrozenLink frozen(user_link_);
    EXPECT_TRUE(failed_by_itself(user_adb_bounded(on_joined({"shell", "echo", "frozen"}))));
    EXPECT_TRUE(logged(OFFLINE + joined_)) << testing::PrintToString(user_log());
    EXPECT_TRUE(test::wait_until([&] { return offline_or_gone(); }, PATIENCE, test::PAGE_POLL));
  }
  EXPECT_TRUE(logged(BACK + joined_)) << testing::PrintToString(user_log());
  EXPECT_TRUE(joined_state("device"));
  const ChildOutput again = user_adb(on_joined({"shell", "echo", "again"}));
  EXPECT_EQ(again.stdout_text, "again\n") << again.stderr_text;
}

// The device host is looked for only once here: a command that waits is
// then ended by its stream's own deadline, not by the device going offline
// (which closes the local server's connection, and every command with it).
class OwnAdbStreams : public OwnAdbOutage {
 protected:
  OwnAdbStreams() { own_adb_.probe_spacing = std::chrono::hours(1); }
};

// The user's link to the relay goes silent (no FIN): a new command fails
// once the open deadline has passed instead of waiting for ever, and once
// the link is back the device works again without a restart.
TEST_F(OwnAdbStreams, ASilentLinkFailsNewCommandsAndHealsByItself) {
  ASSERT_TRUE(joined_state("device"));
  ASSERT_EQ(user_adb(on_joined({"shell", "echo", "before"})).stdout_text, "before\n");
  {
    const FrozenLink frozen(user_link_);
    EXPECT_TRUE(failed_by_itself(user_adb_bounded(on_joined({"shell", "echo", "frozen"}))));
  }
  EXPECT_TRUE(test::wait_until(
      [&] { return user_adb_bounded(on_joined({"shell", "echo", "thawed"})).stdout_text == "thawed\n"; }, PATIENCE,
      test::PAGE_POLL))
      << testing::PrintToString(user_log());
  EXPECT_TRUE(logged("远程打开失败：the device host did not answer within 5 s"))
      << testing::PrintToString(user_log());
}

}  // namespace
}  // namespace zorvane
