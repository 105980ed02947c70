// The local side of client mode misbehaving: a client that resets its
// connection in the middle of a transfer, a client that stops reading while
// the device keeps sending, and a long run of real adb commands. Tunnels run
// in this process, so its descriptors, threads and heap are the tunnel's.

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.hpp"
#include "client_mode_fixture.hpp"
#include "support/adb_server.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

constexpr std::size_t MIB = 1024 * 1024;

std::size_t open_descriptors() { return test::count_entries("/proc/self/fd"); }
std::size_t running_threads() { return test::count_entries("/proc/self/task"); }

// Bytes the program holds on its heap. The sanitizers' allocators keep freed
// blocks in quarantine, which resident memory would count; this does not.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(LocalSide, AClientThatResetsMidTransferEndsOnlyItsTunnel) {
  test::EchoRig rig;
  ASSERT_NE(rig.client.port, 0);
  // A bystander whose tunnel is up before the trouble starts and stays up.
  const test::LocalClient bystander = test::connect_local(rig.client.port);
  ASSERT_TRUE(bystander.connected());
  ASSERT_EQ(test::stream_through(bystander, 1024, 50).received, 1024u);
  // The connection the bystander took has been replaced: three are ready
  // again, before and after the trouble, each joined to the echo server
  // (whose sockets are this process's too).
  const auto settled = [&] {
    return test::idle_at_relay(rig.relay) == 3 && rig.echo.accepted() == test::relay_side(rig.relay).opened.size();
  };
  ASSERT_TRUE(test::wait_until(settled, 10s));
  const std::size_t descriptors_before = open_descriptors();
  const std::size_t threads_before = running_threads();

  test::LocalClient resetting = test::connect_local(rig.client.port);
  ASSERT_TRUE(resetting.connected());
  test::StreamResult bystander_result;
  std::thread bystander_transfer([&] { bystander_result = test::stream_through(bystander, 32 * MIB, 51); });
  // Enough in flight, and nothing read back, that the reset finds data in
  // every buffer on the way.
  std::vector<char> block(256 * 1024, 'r');
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(resetting.send_all(block.data(), block.size()));
  EXPECT_TRUE(rig.relay.wait_for_event(relay_event("message", {{"kind", "binary"}}), 10s));
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  EXPECT_EQ(::setsockopt(resetting.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
  ::close(std::exchange(resetting.fd, -1));

  bystander_transfer.join();
  EXPECT_EQ(bystander_result.received, 32 * MIB);
  EXPECT_EQ(bystander_result.received_sha, bystander_result.sent_sha);
  EXPECT_TRUE(rig.relay.wait_for_event(relay_event("closed"), 10s)) << "the reset tunnel's relay side stayed";
  EXPECT_EQ(rig.relay.count_events(relay_event("closed")), 1u) << "the bystander's tunnel ended too";
  EXPECT_TRUE(test::wait_until([&] { return settled() && open_descriptors() == descriptors_before; }, 10s))
      << open_descriptors() << " descriptors open, " << descriptors_before << " before";
  EXPECT_TRUE(test::wait_until([&] { return running_threads() == threads_before; }, 10s))
      << running_threads() << " threads, " << threads_before << " before";
  EXPECT_EQ(test::log_messages(rig.client.state).size(), 1u) << "a local reset is not worth a log line";
}

// A TCP server that writes `total` seeded bytes to its first client as fast
// as that client takes them, and says when it has been unable to write for a
// while: everything downstream is then full.
struct Source {
  explicit Source(std::size_t total_bytes) : total(total_bytes) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    writer = std::thread([this] { run(); });
  }
  ~Source() {
    quit = true;
    ::shutdown(listener, SHUT_RDWR);
    if (writer.joinable()) writer.join();
    ::close(listener);
  }
  // Ends the writer; the digest of everything it wrote.
  std::string finish() {
    quit = true;
    writer.join();
    return sha.hex();
  }

  void run() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    test::SeededBytes bytes(61);
    std::vector<char> block(64 * 1024);
    std::size_t pending = 0, offset = 0;
    while (!quit && written < total) {
      if (offset == pending) {
        pending = std::min(block.size(), total - written);
        bytes.fill(block.data(), pending);
        sha.update(block.data(), pending);
        offset = 0;
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        stalled = true;
        continue;
      }
      const ssize_t n = ::send(fd, block.data() + offset, pending - offset, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      stalled = false;
      offset += static_cast<std::size_t>(n);
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  const std::size_t total;
  int listener = -1;
  std::uint16_t port = 0;
  std::thread writer;
  test::Sha256 sha;  // of what was written; read after the writer ends
  std::atomic<std::size_t> written = 0;
  std::atomic<bool> stalled = false;
  std::atomic<bool> quit = false;
};

TEST(LocalSide, ASlowReaderHoldsTheDataBackInsteadOfBufferingIt) {
  test::StoppedRuns stopped;
  constexpr std::size_t total = 128 * MIB;
  Source source(total);
  // The source serves one connection, so the relay must see only the
  // tunnel's: none is opened ahead.
  test::RelayProcess relay(test::relay_options("127.0.0.1:" + std::to_string(source.port)));
  test::ClientMode mode(stopped, relay.base(), 22000, test::NO_WARM_UP);
  ASSERT_NE(mode.port, 0);
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();

  const test::LocalClient reader = test::connect_local(mode.port);
  ASSERT_TRUE(reader.connected());
  // The client reads nothing until every buffer between it and the source is full.
  ASSERT_TRUE(test::wait_until([&] { return source.stalled.load() && source.written > 0; }, 60s))
      << "the source never stalled; " << source.written << " bytes written";
  const std::size_t waiting = source.written;
  const long long heap_growth = static_cast<long long>(heap_in_use()) - static_cast<long long>(heap_before);
  std::printf("[ measure  ] stalled with %.1f MiB taken from the source; heap %+.1f MiB, resident %+.1f MiB\n",
              static_cast<double>(waiting) / MIB, static_cast<double>(heap_growth) / MIB,
              (static_cast<double>(resident_bytes()) - static_cast<double>(resident_before)) / MIB);
  EXPECT_LT(waiting, total / 2) << "the data did not wait: something buffered it";
  EXPECT_LT(heap_growth, static_cast<long long>(8 * MIB)) << "the tunnel holds the waiting data in memory";

  // Reading now brings every byte, in order.
  test::Sha256 received_sha;
  std::size_t received = 0;
  std::vector<char> buffer(256 * 1024);
  while (received < total) {
    const ssize_t n = reader.read_some(buffer.data(), buffer.size());
    if (n <= 0) break;
    received_sha.update(buffer.data(), static_cast<std::size_t>(n));
    received += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, total);
  EXPECT_TRUE(test::wait_until([&] { return source.written == total; }, 10s));
  EXPECT_EQ(received_sha.hex(), source.finish());
}

// 1,000 runs take minutes under the sanitizers; CI runs fewer, the full count
// is one variable away.
int adb_runs() {
  const char* wanted = std::getenv("ZORVANE_ADB_RUNS");
  return wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 300;
}

TEST(LocalSide, ManyAdbCommandsInARowAllSucceedAndLeaveNothingBehind) {
  test::StoppedRuns stopped;
  test::AdbServer server;
  test::RelayProcess relay(test::relay_options(server.address()));
  test::ClientMode mode(stopped, relay.base());
  ASSERT_NE(mode.port, 0);
  const std::vector<std::string> devices = {"-H", "127.0.0.1", "-P", std::to_string(mode.port), "devices"};
  const ChildOutput first = run_program("adb", devices);
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  ASSERT_TRUE(first.stdout_text.starts_with("List of devices attached")) << first.stdout_text;
  // After the first command: the run's loop keeps a thread for name lookups
  // once it has made one. Descriptors are counted without the connections
  // kept ready, whose number follows demand (one socket each, as the relay
  // sees them once client mode has settled).
  const std::size_t threads_before = running_threads();
  const auto descriptors_but_ready = [&] { return open_descriptors() - test::idle_at_relay(relay); };
  ASSERT_TRUE(test::wait_ready_at_relay(relay, 3, 10s));
  const std::size_t descriptors_before = descriptors_but_ready();
  const std::string kinds_before = test::describe_descriptors();

  const int runs = adb_runs();
  int failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    const ChildOutput out = run_program("adb", devices);
    if (out.exit_status != 0 || out.stdout_text != first.stdout_text) {
      if (++failures <= 3) ADD_FAILURE() << "run " << i << ": " << out.exit_status << " " << out.stderr_text;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ measure  ] %d adb devices runs through the tunnel in %.1f s (%.1f ms each)\n", runs, seconds,
              1000 * seconds / runs);
  EXPECT_EQ(failures, 0) << "of " << runs;
  // Generous: a tunnel whose local end has gone may wait up to
  // QUIET_AFTER_LOCAL_END for the relay's end, and a loaded machine adds more.
  EXPECT_TRUE(test::wait_until([&] { return descriptors_but_ready() == descriptors_before; }, 30s))
      << descriptors_but_ready() << " descriptors open besides the ready connections, " << descriptors_before
      << " before (" << test::idle_at_relay(relay) << " ready; now " << test::describe_descriptors() << "; before "
      << kinds_before << ")";
  EXPECT_TRUE(test::wait_until([&] { return running_threads() == threads_before; }, 10s))
      << running_threads() << " threads, " << threads_before << " before";
  EXPECT_EQ(test::count_log_prefix(mode.state, "远程连接失败："), 0u);
  EXPECT_GE(relay.wait_for_count(relay_event("open", {{"role", "adb-client"}}), runs), static_cast<std::size_t>(runs));
}

}  // namespace
}  // namespace zorvane
