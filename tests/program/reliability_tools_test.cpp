// The whole program, headless, when the outside programs it runs are missing
// or misbehave, and when its client port is taken. Whatever happens, it keeps
// serving the page and says what it could do; it never crashes.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program/control_client.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/tool_dir.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// The program's only PATH is a tool directory holding exactly the tools a
// case gives it, so that a missing one is really missing (no real adb behind it).
using test::ToolDir;

struct ToolCase {
  const char* name;
  bool has_adb;
  std::string adb_output;
  int adb_status;
  bool has_date;
  std::vector<std::string> serials;  // what the page lists
};

std::vector<ToolCase> tool_cases() {
  std::string garbage = "List of devices attached\n";
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  garbage += "\n\xff\xfe" "x device model:\xc3\x28\r\n";
  garbage += "<img/src=x/onerror=alert(1)> device model:<b>M</b>\n";
  garbage += std::string(200000, 'A') + "\n";
  return {
      {"adb missing", false, "", 0, true, {}},
      {"adb exits with an error", true, "* daemon not running; starting now at tcp:5037\n", 1, true, {}},
      {"adb prints garbage", true, garbage, 0, true,
       // Invalid bytes come out as U+FFFD; the markup comes out as text.
       {"\xef\xbf\xbd\xef\xbf\xbd" "x", "<img/src=x/onerror=alert(1)>"}},
      {"date missing", true, test::device_listing({{"emu-5554", "Pixel_7"}}), 0, false, {"emu-5554"}},
  };
}

// The raw text of the page's log box, times included.
std::string raw_log(const std::string& page) {
  const std::string marker = R"(<div class="log" id="log">)";
  const auto start = page.find(marker);
  if (start == std::string::npos) return {};
  const auto end = page.find("</div>", start);
  return page.substr(start + marker.size(), end - start - marker.size());
}

TEST(ToolsMisbehave, ThePageKeepsComingAndSaysWhatHappened) {
  for (const ToolCase& c : tool_cases()) {
    SCOPED_TRACE(c.name);
    ToolDir tools;
    if (c.has_adb) tools.add_printer("adb", c.adb_output, c.adb_status, "error: no devices/emulators found");
    if (c.has_date) tools.add_link("date", "/usr/bin/date");
    test::FakeAdb unused;
    test::AppProcess app(unused, {.env = {{"PATH", tools.path()}}});

    const test::HttpReply first = test::send_request("GET", "/");
    ASSERT_EQ(first.status, 200);
    const test::PageView page = test::read_page(first.body);
    ASSERT_TRUE(page.is_page);
    EXPECT_EQ(page.serials, c.serials);
    EXPECT_EQ(first.body.find("<img/src"), std::string::npos) << "a serial came out as markup";
    EXPECT_EQ(first.body.find("<b>M</b>"), std::string::npos) << "a model came out as markup";

    // Start server mode: only a listed device gets an agent; with none, the
    // page says so and nothing starts.
    const test::PageView started =
        test::read_page(test::send_request("POST", "/api/start-server", R"({"token":"T"})").body);
    const test::PageView stopped = test::read_page(test::send_request("POST", "/api/stop-server").body);
    EXPECT_EQ(started.status, c.serials.empty() ? "空闲" : "服务端运行中");
    const char* nothing_to_share = c.has_adb ? "错误：未发现已连接设备" : "错误：未找到 adb 程序";
    EXPECT_EQ(started.result, c.serials.empty() ? nothing_to_share : "服务端模式已启动");
    EXPECT_EQ(stopped.status, "空闲");

    // Without `date` a line has no time, but it is still there.
    const std::string log = raw_log(test::send_request("GET", "/").body);
    std::size_t stop_lines = 0;
    for (std::size_t start = 0; start < log.size();) {
      const std::size_t end = std::min(log.find('\n', start), log.size());
      const std::string line = log.substr(start, end - start);
      EXPECT_EQ(line.find(" | "), c.has_date ? 8u : 0u) << line;
      if (line.ends_with("| 服务端已停止")) ++stop_lines;
      start = end + 1;
    }
    EXPECT_EQ(stop_lines, 1u) << log;
    EXPECT_EQ(log.find("| 未找到 adb 程序") != std::string::npos, !c.has_adb) << log;
    EXPECT_FALSE(app.exited()) << app.output();
    const int status = app.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << app.output();
  }
}

TEST(ToolsMisbehave, AnAdbThatNeverAnswersHoldsNoRequestForGood) {
  ToolDir tools;
  tools.add_script("adb", "#!/bin/sh\nexec sleep 3600\n");  // a server that accepts and never answers
  tools.add_link("date", "/usr/bin/date");
  test::FakeAdb unused;
  test::AppProcess app(unused, {.env = {{"PATH", tools.path()}}});
  test::send_request("POST", "/api/start-client", R"({"token":"T","port":1})");

  // A page load waits for the listing; a stop sent meanwhile on another
  // connection takes effect at once, and both are answered once the listing
  // has been given up.
  test::HttpReply loaded;
  std::thread loader([&] { loaded = test::send_request("GET", "/"); });
  const test::HttpReply stopped = test::send_request("POST", "/api/stop-client");
  loader.join();
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_FALSE(test::port_accepts(5038)) << "the stop did not take effect";
  const test::PageView page = test::read_page(stopped.body);
  EXPECT_EQ(page.status, "空闲");
  EXPECT_TRUE(page.serials.empty());
  EXPECT_EQ(std::count(page.log.begin(), page.log.end(), "客户端模式停止"), 1);
  EXPECT_EQ(std::count(page.log.begin(), page.log.end(), "adb 设备列表超时"), 1) << "one line per outage";
  EXPECT_FALSE(app.exited()) << app.output();
}

TEST(PortsTaken, ClientModeStartsOnceItsPortIsFreeAgain) {
  test::FakeAdb adb;
  test::AppProcess app(adb);
  const int holder = test::hold_port(5038);
  ASSERT_GE(holder, 0) << "5038 is busy before the test";

  const test::PageView refused =
      test::read_page(test::send_request("POST", "/api/start-client", R"({"token":"T","port":1})").body);
  EXPECT_EQ(refused.result, "错误：5038 被占用：Address already in use");
  EXPECT_EQ(refused.status, "空闲");
  ::close(holder);

  // Nothing of the failed start is left to get in the way.
  const test::PageView started =
      test::read_page(test::send_request("POST", "/api/start-client", R"({"token":"T","port":1})").body);
  EXPECT_EQ(started.result, "客户端模式已启动");
  EXPECT_EQ(started.status, "客户端运行中");
  EXPECT_TRUE(test::port_accepts(5038));
  test::send_request("POST", "/api/stop-client");
  EXPECT_TRUE(test::wait_until([] { return !test::port_accepts(5038); }, 10s));
  EXPECT_FALSE(app.exited()) << app.output();
}

}  // namespace
}  // namespace zorvane
