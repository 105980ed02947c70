// `adb reverse` against the fake device, with a real adb server (Debian's
// adb 29) as the judge: the server aborts on a device-opened stream it did
// not relay a reverse for, and its client prints what the device answers, so
// these show that the device keeps, answers and carries reverses as a phone
// does.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "client_mode_fixture.hpp"
#include "support/adb_server.hpp"
#include "support/fake_device_process.hpp"
#include "support/local_client.hpp"
#include "support/ports.hpp"
#include "support/tcp_echo.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::event_named;

// One mebibyte, for sizing the streamed payload.
constexpr std::size_t MIB = 1024 * 1024;

// Each test gets its own adb server, fake device and echo server; the constructor throws if the
// server cannot bring the device online, so no adb command runs against a missing device.
struct ReverseRig {
  test::AdbServer server;
  test::FakeDeviceProcess device;
  test::TcpEcho echo;  // on the host's side of every reverse here

  ReverseRig() {
    if (!server.connect(device.port(), device.model())) throw std::runtime_error("the device did not come online");
  }
  ChildOutput adb(std::vector<std::string> args) const {
    // Prepends -s and the serial so every command goes to this rig's device.
    args.insert(args.begin(), {"-s", device.serial()});
    return server.adb(args);
  }
  // The host side of a reverse in tcp:PORT form, pointing at the echo server.
  std::string echo_side() const { return "tcp:" + std::to_string(echo.port()); }
};

// Round-trips one message and returns what came back, or a parenthesised note naming the step that
// failed, so a mismatch shows where it broke.
std::string echo_of(const test::LocalClient& client, const std::string& message) {
  if (!client.connected()) return "(not connected)";
  if (!client.send_all(message)) return "(send failed)";
  return client.read_exactly(message.size());
}

TEST(FakeDeviceReverse, CarriesConnectionsToTheHostSide) {
  ReverseRig rig;
  // The server's pid, kept to show at the end that no reverse made the server die and get
  // replaced.
  const pid_t server = rig.server.pid();
  ASSERT_NE(server, 0);
  // A port with nothing listening, for the device side of the reverse.
  const std::uint16_t port = test::closed_port();
  const ChildOutput set = rig.adb({"reverse", "tcp:" + std::to_string(port), rig.echo_side()});
  ASSERT_EQ(set.exit_status, 0) << set.stderr_text;
  // A reverse with a fixed port prints nothing on success.
  EXPECT_EQ(set.stdout_text, "");
  // The device must log that it listens on exactly that port for exactly that pair of sides.
  EXPECT_TRUE(rig.device.events().wait_for_event(
      event_named("reverse-listening", {{"device_side", "tcp:" + std::to_string(port)},
                                        {"host_side", rig.echo_side()},
                                        {"listen_port", port}}),
      30s));

  {
    SCOPED_TRACE("a short message, then 4 MiB both ways at once");
    const test::LocalClient client = test::connect_local(port);
    EXPECT_EQ(echo_of(client, "through the reverse"), "through the reverse");
    // Streams 4 MiB through the same connection and compares the received count and hash with what
    // was sent.
    const test::StreamResult big = test::stream_through(client, 4 * MIB, 11);
    EXPECT_EQ(big.received, 4 * MIB);
    EXPECT_EQ(big.received_sha, big.sent_sha);
  }
  {
    SCOPED_TRACE("tcp:0: the device picks the port and adb prints it");
    // With tcp:0 the device picks the port and the client prints it; atoi gives 0 for non-numeric
    // output, which fails the next check.
    const ChildOutput any = rig.adb({"reverse", "tcp:0", rig.echo_side()});
    ASSERT_EQ(any.exit_status, 0) << any.stderr_text;
    const int chosen = std::atoi(any.stdout_text.c_str());
    ASSERT_GT(chosen, 0) << any.stdout_text;
    // The output must be just the number and one newline.
    EXPECT_EQ(any.stdout_text, std::to_string(chosen) + "\n");
    EXPECT_EQ(echo_of(test::connect_local(static_cast<std::uint16_t>(chosen)), "picked"), "picked");
  }
  {
    SCOPED_TRACE("an abstract Unix socket");
    // The process id keeps the abstract socket name apart from other runs on the same machine.
    const std::string name = "zorvane-reverse-" + std::to_string(::getpid());
    const ChildOutput abstract = rig.adb({"reverse", "localabstract:" + name, rig.echo_side()});
    ASSERT_EQ(abstract.exit_status, 0) << abstract.stderr_text;
    EXPECT_EQ(echo_of(test::connect_abstract(name), "abstract"), "abstract");
  }
  // Three connections reached the echo server, one from each section above.
  EXPECT_EQ(rig.echo.accepted(), 3u);
  const auto answered = [&] {
    return rig.device.events().count_events(event_named("reverse-stream", {{"answer", "OKAY"}}));
  };
  // The device logs an OKAY answer for each of its streams that the server accepted; three matches
  // the three connections.
  EXPECT_TRUE(test::wait_until([&] { return answered() == 3; }, 30s)) << answered();
  // An unchanged pid shows the server never aborted on a stream during these reverses.
  EXPECT_EQ(rig.server.pid(), server) << "the adb server was replaced";
}

TEST(FakeDeviceReverse, ListsRemovesAndRefusesAsADevice) {
  ReverseRig rig;
  const std::string first = "tcp:" + std::to_string(test::closed_port());
  const std::string second = "tcp:" + std::to_string(test::closed_port());
  // The host side stays as written: the server allows a device-opened stream
  // only for exactly that text.
  const std::string odd_host_side = "tcp:0" + std::to_string(rig.echo.port());
  ASSERT_EQ(rig.adb({"reverse", first, rig.echo_side()}).exit_status, 0);
  // --no-rebind on a device side not yet used still succeeds.
  ASSERT_EQ(rig.adb({"reverse", "--no-rebind", second, odd_host_side}).exit_status, 0);

  const ChildOutput listed = rig.adb({"reverse", "--list"});
  ASSERT_EQ(listed.exit_status, 0) << listed.stderr_text;
  // LABEL DEVICE-SIDE HOST-SIDE, one line a rule, and the client's newline.
  const std::size_t space = listed.stdout_text.find(' ');
  ASSERT_NE(space, std::string::npos) << listed.stdout_text;
  // The label is whatever precedes the first space, and must start with host-.
  const std::string label = listed.stdout_text.substr(0, space);
  EXPECT_TRUE(label.starts_with("host-")) << label;
  // Both rules in the order made, the odd host side kept byte for byte, and the trailing empty
  // line.
  EXPECT_EQ(listed.stdout_text, label + " " + first + " " + rig.echo_side() + "\n" + label + " " + second + " " +
                                    odd_host_side + "\n\n");
  // Getting the echo through second's port shows the server accepted a device-opened stream for
  // the host side written with the leading zero.
  EXPECT_EQ(echo_of(test::connect_local(static_cast<std::uint16_t>(std::stoi(second.substr(4)))), "as written"),
            "as written");

  // Each refusal pairs args with the exact stderr: rebinding under --no-rebind, removing an
  // unknown rule, and an unsupported socket spec.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"reverse", "--no-rebind", first, "tcp:1"}, "adb: error: cannot rebind existing socket\n"},
      {{"reverse", "--remove", "tcp:1"}, "adb: error: listener 'tcp:1' not found\n"},
      {{"reverse", "udp:5", "tcp:1"}, "adb: error: cannot bind listener: unsupported socket specification 'udp:5'\n"},
  };
  for (const auto& refusal : refusals) {
    const ChildOutput refused = rig.adb(refusal.args);
    // args[1] is the word that tells the cases apart.
    EXPECT_NE(refused.exit_status, 0) << refusal.args[1];
    EXPECT_EQ(refused.stderr_text, refusal.error);
  }
  // Refused commands must leave the list exactly as before.
  EXPECT_EQ(rig.adb({"reverse", "--list"}).stdout_text, listed.stdout_text) << "a refusal changed something";

  ASSERT_EQ(rig.adb({"reverse", "--remove", first}).exit_status, 0);
  // After removal nothing listens on first's port any more.
  EXPECT_FALSE(test::port_accepts(static_cast<std::uint16_t>(std::stoi(first.substr(4)))));
  EXPECT_EQ(rig.adb({"reverse", "--list"}).stdout_text, label + " " + second + " " + odd_host_side + "\n\n");
  ASSERT_EQ(rig.adb({"reverse", "--remove-all"}).exit_status, 0);
  EXPECT_FALSE(test::port_accepts(static_cast<std::uint16_t>(std::stoi(second.substr(4)))));
  // An empty list prints only the newline.
  EXPECT_EQ(rig.adb({"reverse", "--list"}).stdout_text, "\n");

  // A rule ends with the transport connection that set it (the server's own
  // record of it does too).
  ASSERT_EQ(rig.adb({"reverse", first, rig.echo_side()}).exit_status, 0);
  // Dropping the device's transport connection must close the rule and its listener.
  ASSERT_TRUE(rig.device.drop_device(0));
  EXPECT_TRUE(rig.device.events().wait_for_event(
      event_named("reverse-closed", {{"device_side", first}, {"why", "transport closed"}}), 30s));
  EXPECT_FALSE(test::port_accepts(static_cast<std::uint16_t>(std::stoi(first.substr(4)))));
}

TEST(FakeDeviceReverse, NothingOnTheHostSideClosesTheDeviceSideAndSparesTheServer) {
  ReverseRig rig;
  const pid_t server = rig.server.pid();
  ASSERT_NE(server, 0);
  const std::uint16_t port = test::closed_port();
  // Another closed port, so the host side has nothing to connect to.
  const std::string nowhere = "tcp:" + std::to_string(test::closed_port());
  ASSERT_EQ(rig.adb({"reverse", "tcp:" + std::to_string(port), nowhere}).exit_status, 0);

  const test::LocalClient client = test::connect_local(port);
  ASSERT_TRUE(client.connected());
  client.send_all("anyone?");
  const auto end = client.read_to_end();
  // Closed, with a FIN, or a reset when the bytes sent were still unread.
  EXPECT_TRUE(end.error == 0 || end.error == ECONNRESET) << "the device side stayed open: errno " << end.error;
  // No data may come back from a host side that never answered.
  EXPECT_EQ(end.data, "");
  // The device logs that the server answered its stream for this host side with CLSE.
  EXPECT_TRUE(rig.device.events().wait_for_event(
      event_named("reverse-stream", {{"host_side", nowhere}, {"answer", "CLSE"}}), 30s));

  EXPECT_EQ(rig.server.pid(), server);
  // The same pid and a working shell show the failed host connection did not take the server down.
  EXPECT_EQ(rig.adb({"shell", "echo", "still", "here"}).stdout_text, "still here\n");
}

}  // namespace
}  // namespace zorvane
