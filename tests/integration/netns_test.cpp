// Several machines on one host: network namespaces of the test's own, the
// scope that moves a thread into one, and the bridge between two. These are
// the ground the two-machine tests stand on, so each case checks what they
// rely on: fixtures built in a scope live in its namespace, a bridge joins one
// port and nothing else, and teardown leaves nothing running. The fixed ports
// 8765 and 5038 are used only inside namespaces made here, which is why these
// cases need no fixed_ports lock.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program/control_client.hpp"
#include "support/adb_server.hpp"
#include "support/app_process.hpp"
#include "support/child_pids.hpp"
#include "support/fake_adb.hpp"
#include "support/fake_device_process.hpp"
#include "support/local_client.hpp"
#include "support/netns.hpp"
#include "support/netns_bridge.hpp"
#include "support/ports.hpp"
#include "support/tcp_echo.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::in_netns;
using test::InNetns;
using test::Netns;
using test::NetnsBridge;
using test::NetnsScope;

constexpr auto IO_TIMEOUT = 30s;

ino_t inode_of(const char* path) {
  struct stat s {};
  return ::stat(path, &s) == 0 ? s.st_ino : 0;
}

ino_t thread_netns() { return inode_of("/proc/thread-self/ns/net"); }

ino_t netns_inode(const Netns& ns) {
  struct stat s {};
  return ::fstat(ns.fd(), &s) == 0 ? s.st_ino : 0;
}

// Sends `text` to an echo server at `port`, ends the sending side, and
// returns everything that came back before the server ended.
std::string echo_through(std::uint16_t port, const std::string& text) {
  const test::LocalClient c = test::connect_local(port, IO_TIMEOUT);
  if (!c.connected() || !c.send_all(text)) return "(not connected)";
  c.shutdown_sending();
  return c.read_to_end().data;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The namespace has its loopback, up, and nothing else: no veth, no address
// beyond 127.0.0.1 and ::1.
void expect_only_loopback(const Netns& ns) {
  const ChildOutput links = ns.run("ip", {"-o", "link"});
  ASSERT_EQ(links.exit_status, 0) << links.stderr_text;
  const std::vector<std::string> link_lines = lines_of(links.stdout_text);
  ASSERT_EQ(link_lines.size(), 1u) << ns.name() << ":\n" << links.stdout_text;
  EXPECT_NE(link_lines[0].find(": lo: <LOOPBACK,UP"), std::string::npos) << link_lines[0];
  const ChildOutput addresses = ns.run("ip", {"-o", "addr"});
  for (const std::string& line : lines_of(addresses.stdout_text))
    EXPECT_TRUE(line.find(" inet 127.0.0.1/8 ") != std::string::npos ||
                line.find(" inet6 ::1/128 ") != std::string::npos)
        << ns.name() << ": " << line;
}

TEST(Netns, ScopesNestReturnAndCarryNewThreadsIn) {
  const Netns a("a"), b("b");
  const ino_t home = thread_netns();
  ASSERT_NE(home, netns_inode(a));
  ASSERT_NE(netns_inode(a), netns_inode(b));
  {
    const NetnsScope in_a(a);
    EXPECT_EQ(thread_netns(), netns_inode(a));
    {
      const NetnsScope in_b(b);
      EXPECT_EQ(thread_netns(), netns_inode(b));
    }
    EXPECT_EQ(thread_netns(), netns_inode(a));
    // What every fixture that runs a loop on a thread of its own relies on.
    ino_t seen_by_new_thread = 0;
    std::thread([&] { seen_by_new_thread = thread_netns(); }).join();
    EXPECT_EQ(seen_by_new_thread, netns_inode(a));
    // And a program started from the scope runs inside.
    const ChildOutput link = run_program("readlink", {"/proc/self/ns/net"});
    EXPECT_EQ(link.stdout_text, "net:[" + std::to_string(netns_inode(a)) + "]\n");
  }
  EXPECT_EQ(thread_netns(), home);
  EXPECT_EQ(in_netns(b, [] { return thread_netns(); }), netns_inode(b));
  EXPECT_EQ(thread_netns(), home);
}

TEST(Netns, BridgeJoinsOnePortAndNothingElse) {
  const Netns server_side("echo host"), client_side("client"), bystander("bystander");
  InNetns<test::TcpEcho> echo(server_side);
  const NetnsBridge bridge(client_side, 0, server_side, echo->port());

  const std::string text = "across the bridge, " + std::string(100000, 'x');
  EXPECT_EQ(in_netns(client_side, [&] { return echo_through(bridge.port(), text); }), text) << bridge.log();
  EXPECT_EQ(echo->accepted(), 1u);
  // The echo is reachable only through the bridge, and the bridge only
  // where it was made.
  EXPECT_FALSE(in_netns(client_side, [&] { return test::port_accepts(echo->port()); }));
  EXPECT_FALSE(in_netns(bystander, [&] { return test::port_accepts(bridge.port()); }));
  EXPECT_FALSE(in_netns(bystander, [&] { return test::port_accepts(echo->port()); }));
  for (const Netns* ns : {&server_side, &client_side, &bystander}) expect_only_loopback(*ns);
}

TEST(Netns, BridgeEndsItsConnectionsAndLeavesNothingRunning) {
  const Netns server_side("echo host"), client_side("client");
  InNetns<test::TcpEcho> echo(server_side);
  std::optional<NetnsBridge> bridge;
  bridge.emplace(client_side, 0, server_side, echo->port());
  const std::uint16_t port = bridge->port();

  const NetnsScope inside(client_side);
  const test::LocalClient open = test::connect_local(port, IO_TIMEOUT);
  ASSERT_TRUE(open.connected());
  ASSERT_TRUE(open.send_all("ping"));
  ASSERT_EQ(open.read_exactly(4), "ping") << bridge->log();
  // socat serves the connection in forked children on both sides; they must
  // go with the bridge, or the connection (and the namespaces) would live on.
  ASSERT_FALSE(server_side.processes().empty());
  bridge.reset();
  errno = 0;
  char byte = 0;
  const ssize_t n = ::recv(open.fd, &byte, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "recv gave " << n << ", errno " << errno;
  EXPECT_FALSE(test::port_accepts(port));
  EXPECT_TRUE(test::wait_until([&] { return server_side.processes().empty() && client_side.processes().empty(); }, 30s))
      << "left in the echo host's namespace: " << server_side.processes().size()
      << ", in the client's: " << client_side.processes().size();
}

TEST(Netns, ProgramsOwnTheFixedPortsEachInItsNamespace) {
  const Netns first_machine("first machine"), second_machine("second machine");
  const test::FakeAdb adb;
  // Each waits until 127.0.0.1:8765 answers in its own namespace.
  InNetns<test::AppProcess> first(first_machine, adb);
  InNetns<test::AppProcess> second(second_machine, adb);

  const auto start_client = [](test::AppProcess&) {
    return test::read_page(test::send_request("POST", "/api/start-client", R"({"token":"T","port":22000})").body);
  };
  const auto page = [](test::AppProcess&) { return test::current_page(); };
  const auto client_port_open = [](test::AppProcess&) { return test::port_accepts(5038); };

  EXPECT_EQ(first.with(start_client).result, "客户端模式已启动") << first->output();
  EXPECT_TRUE(first.with(client_port_open));
  // 8765 in the second namespace is the second program's: it is idle, and
  // the first one's 5038 is not there.
  EXPECT_EQ(second.with(page).status, "空闲");
  EXPECT_FALSE(second.with(client_port_open));
  EXPECT_EQ(second.with(start_client).result, "客户端模式已启动") << second->output();
  EXPECT_TRUE(second.with(client_port_open));
  EXPECT_EQ(first.with(page).status, "客户端运行中");
  EXPECT_EQ(second.with(page).status, "客户端运行中");
}

TEST(Netns, AdbServerWithAFakeDeviceServesItInsideOnly) {
  const Netns device_host("device host"), elsewhere("elsewhere");
  InNetns<test::FakeDeviceProcess> device(device_host);
  InNetns<test::AdbServer> server(device_host);
  ASSERT_TRUE(server.with([&](test::AdbServer& s) { return s.connect(device->port(), device->model()); }));

  const ChildOutput listed =
      in_netns(device_host, [&] { return test::adb_at(server->port(), {"devices", "-l"}); });
  const std::vector<test::ListedDevice> devices = test::parse_long_listing(listed.stdout_text);
  ASSERT_EQ(devices.size(), 1u) << listed.stdout_text << listed.stderr_text;
  EXPECT_EQ(devices[0].serial, device->serial());
  EXPECT_EQ(devices[0].state, "device");
  EXPECT_EQ(devices[0].details.at("model"), device->model());
  const ChildOutput echoed = in_netns(
      device_host, [&] { return test::adb_at(server->port(), {"-s", device->serial(), "shell", "echo", "inside"}); });
  EXPECT_EQ(echoed.stdout_text, "inside\n") << echoed.stderr_text;

  EXPECT_FALSE(in_netns(elsewhere, [&] { return test::port_accepts(server->port()); }));
  EXPECT_FALSE(in_netns(elsewhere, [&] { return test::port_accepts(device->port()); }));
}

// An adb server that no fixture owns (one the program under test started,
// say) is stopped with kill-server inside the namespace, before the holder
// goes; a namespace kept alive by a daemon would outlive the test.
TEST(Netns, TeardownStopsAnAdbServerLeftInside) {
  std::optional<Netns> ns;
  ns.emplace("device host");
  const pid_t holder = ns->pid();
  const ChildOutput started = in_netns(*ns, [] {
    return run_program("adb", {"-P", std::to_string(test::closed_port()), "start-server"});
  });
  ASSERT_EQ(started.exit_status, 0) << started.stderr_text;
  std::vector<pid_t> servers;
  for (const pid_t pid : ns->processes())
    if (test::command_of(pid) == "adb") servers.push_back(pid);
  ASSERT_EQ(servers.size(), 1u);
  const std::string server_ns = "/proc/" + std::to_string(servers[0]) + "/ns/net";

  EXPECT_TRUE(ns->stop_adb_servers());
  EXPECT_FALSE(std::filesystem::exists(server_ns)) << "the adb server still runs";
  EXPECT_TRUE(ns->processes().empty());
  ns.reset();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(holder))) << "the holder still runs";
}

}  // namespace
}  // namespace zorvane
