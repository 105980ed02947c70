// Several remote devices in one client mode, as the whole program takes them:
// a list of invites starts them all or, with one bad entry, none; the page
// lists each; leave-device ends one and leaves the others; leaving the last
// or stopping client mode ends them all. No relay answers here (the invites
// point at a closed port): what is looked at is what the control server
// starts, shows and frees.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program/control_client.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/ports.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

std::string grant_invite(char code) { return "zorvane://127.0.0.1:1?grant=" + std::string(40, code); }

nlohmann::json leave(const nlohmann::json& body, int* status = nullptr) {
  const test::HttpReply reply = test::send_request("POST", "/api/leave-device", body.dump());
  if (status) *status = reply.status;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

std::vector<int> numbers(const test::PageView& page) {
  std::vector<int> listed;
  for (const auto& remote : page.remotes) listed.push_back(remote.number);
  return listed;
}

// Whether something listens on 127.0.0.1:5038: the port is free when this
// test can take it.
bool port_5038_taken() {
  const int fd = test::hold_port(5038);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

class ControlRemoteDevices : public testing::Test {
 protected:
  test::FakeAdb adb_{test::device_listing({})};
  test::AppProcess app_{adb_};
};

TEST_F(ControlRemoteDevices, ABadListStartsNothing) {
  const std::string a = grant_invite('a');
  const std::string b = grant_invite('b');
  std::string nine = "[";
  for (char c = 'a'; c < 'a' + 9; ++c) nine += std::string(c == 'a' ? "" : ",") + "\"" + grant_invite(c) + "\"";
  nine += "]";
  const std::vector<std::string> bodies = {
      R"({"invites":[]})",
      nlohmann::json{{"invites", {a, "zorvane://"}}}.dump(),           // one malformed among good ones
      nlohmann::json{{"invites", {a, "https://x.example"}}}.dump(),
      nlohmann::json{{"invites", {a, b, a}}}.dump(),                  // the same grant twice
      nlohmann::json{{"invites", {a, " " + a + " "}}}.dump(),         // the same, with blanks around
      nlohmann::json{{"invites", {"zorvane://127.0.0.1:1?token=t", "zorvane://127.0.0.1:1?token=t"}},
                     {"port", 22001}}.dump(),                          // the same owner's port twice
      nlohmann::json{{"invites", {a, b}}, {"ownAdb", false}}.dump(),
      R"({"invites":)" + nine + "}",
  };
  for (const std::string& body : bodies) {
    const test::PageView page = test::read_page(test::send_request("POST", "/api/start-client", body).body);
    EXPECT_TRUE(page.result.starts_with("错误：")) << body << " gave " << page.result;
    EXPECT_EQ(page.status, "空闲") << body;
    EXPECT_TRUE(page.remotes.empty()) << body;
    EXPECT_FALSE(port_5038_taken()) << body;
  }
  // The same grant reached through two relays is two devices as far as we
  // can tell, and owners' invites with ports of their own are two as well.
  const test::PageView two = test::read_page(
      test::send_request("POST", "/api/start-client",
                         nlohmann::json{{"invites",
                                         {{{"invite", "zorvane://127.0.0.1:1?token=t"}, {"port", 22001}},
                                          {{"invite", "zorvane://127.0.0.1:1?token=t"}, {"port", 22002}}}}}
                             .dump())
          .body);
  EXPECT_EQ(two.result, "客户端模式已启动");
  EXPECT_EQ(numbers(two), (std::vector<int>{1, 2}));
}

TEST_F(ControlRemoteDevices, LeavingOneKeepsTheOthersAndLeavingAllStops) {
  const std::string body = nlohmann::json{{"invites", {grant_invite('a'), grant_invite('b'), grant_invite('c')}}}.dump();
  const test::PageView started = test::read_page(test::send_request("POST", "/api/start-client", body).body);
  ASSERT_EQ(started.result, "客户端模式已启动") << started.result;
  EXPECT_EQ(started.status, "客户端运行中");
  EXPECT_EQ(numbers(started), (std::vector<int>{1, 2, 3}));
  for (const auto& remote : started.remotes) EXPECT_EQ(remote.state, "connecting");
  EXPECT_TRUE(port_5038_taken());

  // Bad bodies: a JSON error and nothing changed.
  const struct {
    std::string body;
    int status;
  } bad[] = {{"not json", 400},         {"{}", 400},           {R"({"device":"2"})", 400},
             {R"({"device":0})", 400},  {R"({"device":1.5})", 400}, {R"({"device":4})", 409}};
  for (const auto& c : bad) {
    const test::HttpReply reply = test::send_request("POST", "/api/leave-device", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_TRUE(nlohmann::json::parse(reply.body, nullptr, false).contains("error")) << c.body << reply.body;
  }
  EXPECT_EQ(test::send_request("GET", "/api/leave-device").status, 405);
  EXPECT_EQ(numbers(test::current_page()), (std::vector<int>{1, 2, 3}));

  // The first one goes, and the client port with it; the others stay.
  EXPECT_EQ(leave({{"device", 1}}), (nlohmann::json{{"ok", true}}));
  const test::PageView after = test::current_page();
  EXPECT_EQ(numbers(after), (std::vector<int>{2, 3}));
  EXPECT_EQ(after.status, "客户端运行中");
  EXPECT_FALSE(port_5038_taken());
  int status = 0;
  EXPECT_TRUE(leave({{"device", 1}}, &status).contains("error"));
  EXPECT_EQ(status, 409);

  EXPECT_EQ(leave({{"device", 3}}), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(numbers(test::current_page()), (std::vector<int>{2}));
  // The last one: client mode stops as stop-client would.
  EXPECT_EQ(leave({{"device", 2}}), (nlohmann::json{{"ok", true}}));
  const test::PageView stopped = test::current_page();
  EXPECT_EQ(stopped.status, "空闲");
  EXPECT_TRUE(stopped.remotes.empty());
  EXPECT_EQ(stopped.log.back(), "客户端模式停止");
  EXPECT_TRUE(leave({{"device", 2}}, &status).contains("error"));
  EXPECT_EQ(status, 409);

  // A new start takes 5038 again; stop-client ends every device at once.
  const test::PageView again = test::read_page(test::send_request("POST", "/api/start-client", body).body);
  ASSERT_EQ(again.result, "客户端模式已启动") << again.result;
  EXPECT_EQ(numbers(again), (std::vector<int>{1, 2, 3}));
  const test::PageView ended = test::read_page(test::send_request("POST", "/api/stop-client").body);
  EXPECT_TRUE(ended.remotes.empty());
  EXPECT_FALSE(port_5038_taken());
}

}  // namespace
}  // namespace zorvane
