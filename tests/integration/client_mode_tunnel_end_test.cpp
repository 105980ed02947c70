// How a tunnel ends once its local client has ended its side: the reply
// still arrives, and the tunnel ends at the first failed local write or once
// the relay has been silent for QUIET_AFTER_LOCAL_END; both connections then
// close as any tunnel end closes them (no close frame).

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_mode_fixture.hpp"
#include "remote/client_tunnel.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::relay_event;

// A TCP server on loopback that, once a client has sent it anything, writes
// to that client without end until the connection fails.
class EndlessSource {
 public:
  EndlessSource() {
    listener_ = test::listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~EndlessSource() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : writers_) t.join();
    for (const int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      writers_.emplace_back([fd] {
        char first = 0;
        if (::recv(fd, &first, 1, 0) <= 0) return;
        const std::vector<char> block(64 * 1024, 's');
        while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
      });
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> writers_;
};

struct EndCase {
  const char* what;
  std::vector<std::string> relay_args;  // the target is filled in per case
  bool endless_target = false;          // else the echo server
  test::WarmUp warm{};
  std::function<void(test::LocalClient&)> client;  // what the local client does, then it goes
};

TEST(TunnelEnd, AfterTheLocalEndTheReplyArrivesAndTheTunnelStillEnds) {
  static_assert(QUIET_AFTER_LOCAL_END > 3s, "the pause below must stay shorter than the wait it tests");
  const std::vector<EndCase> cases = {
      {"the client closes after its echo; the relay then says nothing", {}, false, {},
       [](test::LocalClient& client) {
         const test::StreamResult echoed = test::stream_through(client, 64 * 1024, 101);
         EXPECT_EQ(echoed.received_sha, echoed.sent_sha);
       }},
      // The relay plays its script from its open, so the tunnel opens its
      // connection when the client arrives: the reply starts 3 s after the
      // client's end, and the relay is silent after it.
      {"the client half-closes after a request; the reply starts 3 s later",
       {"--client-script", "pause:3000,bin:7265706c792d31,bin:7265706c792d32,wait"}, false, test::NO_WARM_UP,
       [](test::LocalClient& client) {
         ASSERT_TRUE(client.send_all("request"));
         client.shutdown_sending();
         const auto got = client.read_to_end();
         EXPECT_EQ(got.data, "reply-1reply-2");
         EXPECT_EQ(got.error, 0) << "the tunnel did not end the local connection";
       }},
      // The relay never falls silent here: only the failed write can end it.
      {"the client half-closes, reads on, then closes while the relay streams", {}, true, {},
       [](test::LocalClient& client) {
         ASSERT_TRUE(client.send_all("go"));
         EXPECT_EQ(client.read_exactly(256 * 1024).size(), 256u * 1024);
         client.shutdown_sending();
         EXPECT_EQ(client.read_exactly(1024 * 1024).size(), 1024u * 1024) << "the stream stopped at the local end";
       }},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoppedRuns stopped;
    test::TcpEcho echo;
    EndlessSource source;
    const std::uint16_t target = c.endless_target ? source.port() : echo.port();
    test::RelayProcess relay(test::relay_options("127.0.0.1:" + std::to_string(target), c.relay_args));
    test::ClientMode mode(stopped, relay.base(), 22000, c.warm);
    {
      test::LocalClient client = test::connect_local(mode.port);
      ASSERT_TRUE(client.connected());
      c.client(client);
    }
    // The connection that carried the client's bytes ends, dropped.
    const std::set<long long> carrying = test::wait_carrying(relay);
      ASSERT_EQ(carrying.size(), 1u);
    const long long id = *carrying.begin();
    EXPECT_TRUE(relay.wait_for_event(relay_event("closed", {{"id", id}}), 60s)) << "the tunnel lingers";
    EXPECT_EQ(relay.count_events(relay_event("closed", {{"id", id}, {"how", "close-frame"}})), 0u);
    EXPECT_EQ(test::count_log_prefix(mode.state, "远程连接失败"), 0u);
  }
}

}  // namespace
}  // namespace zorvane
