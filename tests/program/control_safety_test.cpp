// What the running control server refuses, and that refusing or being stalled
// by one client leaves the state alone and the server answering others.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "program/control_client.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

using test::RawConnection;

class ControlSafety : public testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<test::AppProcess>(adb_);
    // A stored token to steal or overwrite, and a last result to disturb; the
    // empty listing keeps server mode from starting.
    test::send_request("POST", "/api/start-server", R"({"token":"kept"})");
    adb_.set_listing(test::device_listing({{"emu-5554", "Pixel_7"}, {"R3CT90ABC", "SM_G991B"}}));
    baseline_ = test::current_page();
    ASSERT_EQ(baseline_.token, "kept");
    ASSERT_EQ(baseline_.result, "错误：未发现已连接设备");
  }

  void expect_unchanged(const std::string& what) {
    const test::PageView page = test::current_page();
    EXPECT_TRUE(page.is_page) << what << ": the server no longer answers";
    EXPECT_EQ(page.token, baseline_.token) << what;
    EXPECT_EQ(page.status, "空闲") << what;
    EXPECT_EQ(page.result, baseline_.result) << what;
    EXPECT_EQ(page.log, baseline_.log) << what;
    EXPECT_FALSE(test::port_accepts(5038)) << what;
  }

  test::FakeAdb adb_;
  std::unique_ptr<test::AppProcess> app_;
  test::PageView baseline_;
};

TEST_F(ControlSafety, RefusedRequestsChangeNothing) {
  const std::string big_token(70 * 1024, 'x');
  const std::string big_body = R"({"token":")" + big_token + R"("})";
  std::string chunked_big = "POST /api/start-server HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < big_body.size(); at += 8192) {
    const std::string part = big_body.substr(at, 8192);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked_big += size + part + "\r\n";
  }
  chunked_big += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"foreign Host, action", test::request_text("POST", "/api/start-client", R"({"token":"stolen"})",
                                                  {{"Host", "evil.example:8765"}}), 403},
      {"rebound name, page", test::request_text("GET", "/", "", {{"Host", "attacker.test"}}), 403},
      {"rebound name, stop", test::request_text("GET", "/api/stop-server", "", {{"Host", "attacker.test:8765"}}), 403},
      {"no Host at all", "GET /api/stop-client HTTP/1.0\r\n\r\n", 403},
      {"cross-origin POST", test::request_text("POST", "/api/start-server", R"({"token":"stolen"})",
                                               {{"Origin", "http://127.0.0.1:9999"}, {"Sec-Fetch-Site", "same-site"},
                                                {"Content-Type", "text/plain"}}), 403},
      {"Origin null", test::request_text("POST", "/api/start-client", R"({"token":"stolen","port":1})",
                                         {{"Origin", "null"}}), 403},
      {"cross-site GET of an action", test::request_text("GET", "/api/start-client", "",
                                                         {{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"cross-site GET of a stop", test::request_text("GET", "/api/stop-server", "",
                                                      {{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"70 KiB body", test::request_text("POST", "/api/start-server", big_body), 413},
      {"70 KiB chunked body", chunked_big, 413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad Content-Length", "POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Length: x\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    const test::HttpReply reply = test::exchange(c.raw);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_FALSE(test::read_page(reply.body).is_page) << c.name << ": a refusal carries no page (nor token)";
    expect_unchanged(c.name);
  }
}

TEST_F(ControlSafety, OwnPageAndToolsWithoutOriginStillAct) {
  const test::HttpReply from_page =
      test::send_request("POST", "/api/stop-server", "",
                         {{"Host", "localhost:8765"}, {"Origin", "http://localhost:8765"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(from_page.status, 200);
  EXPECT_EQ(test::read_page(from_page.body).log, (std::vector<std::string>{"服务端已停止"}));
  const test::HttpReply typed = test::send_request("GET", "/api/stop-client", "", {{"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(test::read_page(typed.body).log, (std::vector<std::string>{"服务端已停止", "客户端模式停止"}));
}

TEST_F(ControlSafety, AStalledRequestHoldsUpNoOneAndIsDroppedUnserved) {
  // Half a start-client: the headers promise a body that never comes.
  RawConnection stalled;
  ASSERT_GE(stalled.fd, 0);
  ASSERT_TRUE(stalled.send_text(
      "POST /api/start-client HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Length: 100\r\n\r\n{\"token\":\"half"));
  // An idle kept-alive connection, as a browser leaves one.
  RawConnection idle;
  ASSERT_TRUE(idle.send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n"));
  std::string idle_received;
  ASSERT_TRUE(test::wait_until([&] { return idle_received.find("</html>") != std::string::npos || !idle.still_open(idle_received); }, 30s));
  EXPECT_TRUE(idle.still_open(idle_received)) << "kept alive";

  // Meanwhile others are served, while the stalled one is still waiting.
  const test::HttpReply other = test::send_request("POST", "/api/stop-server");
  EXPECT_EQ(other.status, 200);
  std::string stalled_received;
  EXPECT_TRUE(stalled.still_open(stalled_received));
  EXPECT_EQ(stalled_received, "");

  // The stalled request runs out of time and is dropped without acting.
  EXPECT_TRUE(test::wait_until([&] { return !stalled.still_open(stalled_received); }, 60s));
  EXPECT_EQ(stalled_received, "");
  const test::PageView page = test::current_page();
  EXPECT_EQ(page.token, "kept");
  EXPECT_EQ(page.status, "空闲");
  EXPECT_EQ(page.log, (std::vector<std::string>{"服务端已停止"}));
  EXPECT_FALSE(test::port_accepts(5038));
}

}  // namespace
}  // namespace zorvane
