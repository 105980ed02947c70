// The relay setting of the running program across restarts: address and pin
// kept in the user's settings folder, the token never; the build's own
// address while nothing is set, and when the file cannot be used.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "program/control_client.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "zorvane/config.hpp"

namespace zorvane {
namespace {

TEST(RelaySetting, SurvivesARestartWithoutTheToken) {
  const test::TempDir settings;
  const test::FakeAdb adb;
  const test::AppOptions options{.env = {{"XDG_CONFIG_HOME", settings.path}}};
  const std::string pin = "sha256:" + std::string(64, 'c');
  const std::string file = settings.file("zorvane/relay.json");
  {
    const test::AppProcess app(adb, options);
    EXPECT_EQ(test::current_page().relay_address, RELAY_BASE) << "nothing set: the build's own relay";
    const std::string invite = "zorvane://relay.example.net:8443?pin=" + pin + "&token=secret-of-the-invite";
    const test::PageView set = test::read_page(
        test::send_request("POST", "/api/set-relay", nlohmann::json{{"invite", invite}}.dump()).body);
    EXPECT_EQ(set.result, "中继已设置：wss://relay.example.net:8443");
    EXPECT_EQ(set.token, "secret-of-the-invite");
    EXPECT_EQ(test::read_file(file).find("secret-of-the-invite"), std::string::npos);
  }
  {
    const test::AppProcess app(adb, options);
    const test::PageView page = test::current_page();
    EXPECT_EQ(page.relay_address, "wss://relay.example.net:8443");
    EXPECT_EQ(page.relay_pin, pin);
    EXPECT_EQ(page.token, "") << "a fresh start shows an empty token field";
    EXPECT_TRUE(page.log.empty()) << testing::PrintToString(page.log);
  }

  // A file that cannot be used: the build's own relay, and one line saying so.
  test::write_file(file, R"({"address":"https://relay.example.net"})");
  const test::AppProcess app(adb, options);
  test::PageView page;
  // The line is written by the log's own thread, a moment after the start.
  EXPECT_TRUE(test::wait_until(
      [&] {
        page = test::current_page();
        return !page.log.empty();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(page.relay_address, RELAY_BASE);
  ASSERT_EQ(page.log.size(), 1u);
  EXPECT_TRUE(page.log[0].starts_with("中继设置无法使用（" + file + "：")) << page.log[0];
}

}  // namespace
}  // namespace zorvane
