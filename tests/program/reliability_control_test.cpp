// The control server under rough treatment: floods of requests, connections
// that open and say nothing (or half of something), oversized heads, and
// pipelined requests. Whatever comes in, the page keeps coming out, and the
// program's descriptors and threads return to where they were.

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program/control_client.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/proc_self.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ControlUnderStress : public testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<test::AppProcess>(adb_);
    // Settled: one request served, so that lazily made things exist.
    ASSERT_TRUE(test::current_page().is_page);
    descriptors_ = test::count_entries(proc("fd"));
    threads_ = test::count_entries(proc("task"));
  }

  std::string proc(const char* what) const { return "/proc/" + std::to_string(app_->pid()) + "/" + what; }

  // Everything the test opened is closed by now: the program must be back to
  // what it had before (the count before may still hold the connection of
  // that first request).
  void expect_back_to_baseline() {
    EXPECT_TRUE(test::wait_until([&] { return test::count_entries(proc("fd")) <= descriptors_; }, 30s))
        << test::count_entries(proc("fd")) << " descriptors, " << descriptors_ << " before";
    EXPECT_TRUE(test::wait_until([&] { return test::count_entries(proc("task")) <= threads_; }, 10s))
        << test::count_entries(proc("task")) << " threads, " << threads_ << " before";
    EXPECT_FALSE(app_->exited()) << app_->output();
  }

  test::FakeAdb adb_{test::device_listing({{"emu-5554", "Pixel_7"}})};
  std::unique_ptr<test::AppProcess> app_;
  std::size_t descriptors_ = 0;
  std::size_t threads_ = 0;
};

TEST_F(ControlUnderStress, AFloodOfRequestsIsAnsweredInFull) {
  constexpr int clients = 8;
  constexpr int per_client = 40;
  std::atomic<int> pages = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        // Every other request is an action that only writes a log line.
        const test::HttpReply reply = (i % 2 == 0) ? test::send_request("GET", "/?c=" + std::to_string(c))
                                                   : test::send_request("POST", "/api/stop-client");
        if (reply.status == 200 && test::read_page(reply.body).is_page) ++pages;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pages, clients * per_client);
  // Each action ran once per request, no more, no fewer: the log holds the
  // newest 300 lines.
  const test::PageView page = test::current_page();
  EXPECT_EQ(page.log.size(), std::min<std::size_t>(300, clients * per_client / 2));
  expect_back_to_baseline();
}

TEST_F(ControlUnderStress, SilentAndHalfFinishedConnectionsDoNotHoldUpThePage) {
  {
    std::vector<std::unique_ptr<test::RawConnection>> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(std::make_unique<test::RawConnection>());
      ASSERT_GE(held.back()->fd, 0) << "connection " << i;
      // A third say nothing, a third stop inside the head, a third inside the body.
      if (i % 3 == 1) held.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1:87");
      if (i % 3 == 2)
        held.back()->send_text("POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
                               "Content-Length: 50\r\n\r\n{\"token\":");
    }
    const test::PageView page = test::current_page();
    EXPECT_TRUE(page.is_page) << "the page did not come while 300 connections hung";
    EXPECT_EQ(page.status, "空闲") << "half a start-client acted";
  }

  // A client that half-closes after its request still gets the whole page.
  test::RawConnection polite;
  polite.send_text(test::request_text("GET", "/"));
  ::shutdown(polite.fd, SHUT_WR);
  std::string reply;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(polite.fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 "));
  EXPECT_NE(reply.find("</html>"), std::string::npos);
  ::close(std::exchange(polite.fd, -1));
  expect_back_to_baseline();
}

TEST_F(ControlUnderStress, OversizedHeadsAreRefusedAndServingGoesOn) {
  const std::string huge(1 << 20, 'h');
  std::string many_headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n";
  for (int i = 0; i < 5000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const struct {
    const char* what;
    std::string raw;
  } cases[] = {
      {"a 1 MiB header", test::request_text("GET", "/", "", {{"X-Big", huge}})},
      {"5000 headers", many_headers},
      {"a 1 MiB target", test::request_text("GET", "/" + huge)},
      {"a 1 MiB method", huge + " / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const test::HttpReply reply = test::exchange(c.raw);
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_FALSE(test::read_page(reply.body).is_page) << c.what;
    EXPECT_TRUE(test::current_page().is_page) << c.what;
  }
  expect_back_to_baseline();
}

TEST_F(ControlUnderStress, PipelinedRequestsAreAnsweredInOrderAndActOnce) {
  const std::string host = "Host: 127.0.0.1:8765\r\n";
  const std::string pipelined = "GET / HTTP/1.1\r\n" + host + "\r\n" +
                                "POST /api/stop-server HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}" +
                                "GET /api/stop-client HTTP/1.1\r\n" + host + "\r\n" +
                                "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const test::HttpReply reply = test::exchange(pipelined);
  const std::string all = reply.head + "\r\n\r\n" + reply.body;
  EXPECT_EQ(count_of(all, "HTTP/1.1 200 OK\r\n"), 4u) << all.substr(0, 300);
  // Each answer shows the state after its own action, not after the last.
  const auto first_end = all.find("</html>");
  ASSERT_NE(first_end, std::string::npos);
  const test::PageView second = test::read_page(all.substr(first_end + 7));
  EXPECT_EQ(second.log, (std::vector<std::string>{"服务端已停止"}));
  EXPECT_EQ(test::read_page(reply.body).log, std::vector<std::string>{});
  EXPECT_EQ(test::current_page().log, (std::vector<std::string>{"服务端已停止", "客户端模式停止"}));
  expect_back_to_baseline();
}

}  // namespace
}  // namespace zorvane
