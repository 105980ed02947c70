// The grant actions of the whole program: bad bodies get a JSON error and
// change nothing, and a relay that does not carry (the development relay)
// never sees a grant message: asking for a grant there is refused.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "program/control_client.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/relay_process.hpp"
#include "support/tcp_echo.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

const std::string SERIAL = "emu-5554";

struct Answer {
  int status = 0;
  std::string error;
  std::string content_type_line;
};

Answer post(const std::string& target, const std::string& body) {
  const test::HttpReply reply = test::send_request("POST", target, body);
  const nlohmann::json value = nlohmann::json::parse(reply.body, nullptr, false);
  Answer answer{.status = reply.status, .error = {}, .content_type_line = {}};
  if (value.is_object() && value.contains("error") && value["error"].is_string()) answer.error = value["error"];
  answer.content_type_line = reply.head.find("Content-Type: application/json") != std::string::npos ? "json" : "";
  return answer;
}

class ControlGrant : public testing::Test {
 protected:
  void SetUp() override {
    test::RelayOptions relay = test::relay_options("127.0.0.1:" + std::to_string(echo_.port()));
    relay.token = "T";
    relay.port = 8443;
    relay_ = std::make_unique<test::RelayProcess>(relay);
    app_ = std::make_unique<test::AppProcess>(adb_);
  }

  test::FakeAdb adb_{test::device_listing({{SERIAL, "Pixel_7"}})};
  test::TcpEcho echo_;
  std::unique_ptr<test::RelayProcess> relay_;
  std::unique_ptr<test::AppProcess> app_;
};

TEST_F(ControlGrant, BadBodiesAndARelayWithoutGrantsChangeNothing) {
  const struct {
    const char* target;
    const char* body;
    int status;
  } cases[] = {
      {"/api/grant", "not json", 400},
      {"/api/grant", "[]", 400},
      {"/api/grant", R"({"seconds":3600})", 400},
      {"/api/grant", R"({"serial":"emu-5554","seconds":60})", 400},
      {"/api/grant", R"({"serial":"emu-5554","seconds":"3600"})", 400},
      {"/api/grant", R"({"serial":"emu-5554","seconds":86400})", 409},  // server mode is off
      {"/api/revoke-grant", "{}", 400},
      {"/api/revoke-grant", R"({"id":"ZZZZZZZZ"})", 400},
      {"/api/revoke-grant", R"({"id":"0a1b2c3d"})", 409},
  };
  for (const auto& c : cases) {
    const Answer answer = post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_NE(answer.error, "") << c.target << " " << c.body;
    EXPECT_EQ(answer.content_type_line, "json") << c.target << " " << c.body;
  }
  EXPECT_EQ(test::send_request("GET", "/api/grant").status, 405);
  EXPECT_EQ(test::current_page().status, "空闲");

  // Sharing through a relay that does not carry: registered as ever, and a
  // grant is refused without a word to the relay.
  ASSERT_EQ(test::send_request("POST", "/api/start-server", R"({"token":"T"})").status, 200);
  ASSERT_TRUE(test::wait_until(
      [] {
        for (const std::string& line : test::current_page().log)
          if (line.starts_with(SERIAL + ": 远程端口 ")) return true;
        return false;
      },
      30s, 250ms));
  const Answer refused = post("/api/grant", R"({"serial":"emu-5554","seconds":86400})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.error.find("grants"), std::string::npos) << refused.error;
  const Answer unknown = post("/api/grant", R"({"serial":"no-such","seconds":86400})");
  EXPECT_EQ(unknown.status, 409);
  for (const auto& event : relay_->events())
    if (event.value("event", "") == "message" && event.value("kind", "") == "text")
      EXPECT_EQ(event.value("text", "").find("grant"), std::string::npos) << event.dump();
}

}  // namespace
}  // namespace zorvane
