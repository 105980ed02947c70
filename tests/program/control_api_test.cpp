// The control API of the running program: a table of request sequences and the
// state each leaves behind, read back from the page and from port 5038. The
// program runs headless with a fake adb listing two devices and the
// development relay at its built-in address.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program/control_client.hpp"
#include "support/app_process.hpp"
#include "support/fake_adb.hpp"
#include "support/relay_process.hpp"
#include "support/tcp_echo.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::current_page;
using test::PageView;

const std::string SERIAL_A = "emu-5554";
const std::string SERIAL_B = "192.168.1.20:5555";
const std::string START_5038 = "，本机 127.0.0.1:5038";

// One request of a case and the HTTP status it must get back; no case overrides the default 200,
// so every target, even an unknown one or a wrong method, is expected to answer 200 with the page.
struct Step {
  std::string method;
  std::string target;
  std::string body;
  int status = 200;
};

// What the page and port 5038 must show once every step has run; an empty string means the page
// shows that field empty, and `log` is compared after is_device_line has filtered out the agents'
// lines.
struct ApiCase {
  const char* name = "";
  std::vector<Step> steps = {};
  std::string status = {};
  std::string token = {};
  std::string result = {};
  std::vector<std::string> log = {};  // every message but the device agents' own
  bool client_port_open = false;
  bool registers = false;  // the device agents register both devices
  bool hold_5038 = false;  // another process holds 127.0.0.1:5038 throughout
};

// Lets gtest print a parameter as its case name instead of dumping the struct's bytes.
void PrintTo(const ApiCase& c, std::ostream* out) { *out << c.name; }

// Builds the log line expected when client mode starts on `port`: for example, client_start(1) is
// the fixed wording, then "1", then START_5038.
std::string client_start(int port) { return "客户端模式启动，远端端口 " + std::to_string(port) + START_5038; }
// Client mode started without a token: the relay refuses the connections it
// keeps ready, once for the whole outage.
const std::string REFUSED_WARM_UP = "预连接失败：HTTP error: 401 Unauthorized";

// Each case runs against a freshly started program and relay. The port cases trace the parsing:
// 65537 is logged as 1 (65537 − 65536), a string, negative or fractional port falls back to 22000,
// and an empty body gives 0. Without the token "T", the relay refuses the warm-up connections.
std::vector<ApiCase> api_cases() {
  return {
      {.name = "GetStopClientStopsClientMode",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":5000})"}, {"GET", "/api/stop-client", ""}},
       .status = "空闲",
       .token = "T",
       .result = "客户端模式已停止",
       .log = {client_start(5000), "客户端模式停止"}},
      {.name = "QueryStringAfterStartServerStillStarts",
       .steps = {{"POST", "/api/start-server?from=page&x=1", R"({"token":"T"})"}},
       .status = "服务端运行中",
       .token = "T",
       .result = "服务端模式已启动",
       .registers = true},
      {.name = "UpperCasePathRunsNoAction",
       .steps = {{"POST", "/API/START-SERVER", R"({"token":"T"})"}, {"GET", "/API/STOP-SERVER", ""}},
       .status = "空闲"},
      {.name = "GetStartServerReadsNoBodyAndUsesTheStoredToken",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":1})"},
                 {"GET", "/api/start-server", R"({"token":"ignored"})"}},
       .status = "服务端运行中",  // both modes on
       .token = "T",
       .result = "服务端模式已启动",
       .log = {client_start(1)},
       .client_port_open = true,
       .registers = true},
      {.name = "StartServerWhileRunningOnlyReplacesTheToken",
       .steps = {{"POST", "/api/start-server", R"({"token":"T"})"}, {"POST", "/api/start-server", R"({"token":"U"})"}},
       .status = "服务端运行中",
       .token = "U",
       .result = "错误：服务端已在运行",
       .registers = true},
      {.name = "StartServerWithNoTokenAnywhereChangesNothing",
       .steps = {{"POST", "/api/start-server", R"({"other":"T"})"}},
       .status = "空闲",
       .result = "错误：请填写访问令牌"},
      {.name = "StartServerWithEmptyTokenEmptiesIt",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":7})"},
                 {"POST", "/api/start-server", R"({"token":""})"}},
       .status = "客户端运行中",
       .result = "错误：请填写访问令牌",
       .log = {client_start(7)},
       .client_port_open = true},
      {.name = "StopServerWhileIdleStillLogs",
       .steps = {{"POST", "/api/stop-server", ""}},
       .status = "空闲",
       .result = "服务端模式已停止",
       .log = {"服务端已停止"}},
      {.name = "StartClientPort65537IsPort1",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":65537})"}},
       .status = "客户端运行中",
       .token = "T",
       .result = "客户端模式已启动",
       .log = {client_start(1)},
       .client_port_open = true},
      {.name = "StartClientPortAsTextIsDefault",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":"5000"})"}},
       .status = "客户端运行中",
       .token = "T",
       .result = "客户端模式已启动",
       .log = {client_start(22000)},
       .client_port_open = true},
      {.name = "StartClientNegativePortIsDefault",
       .steps = {{"POST", "/api/start-client", R"({"port":-1})"}},
       .status = "客户端运行中",
       .result = "客户端模式已启动",
       .log = {client_start(22000), REFUSED_WARM_UP},
       .client_port_open = true},
      {.name = "StartClientFractionPortIsDefault",
       .steps = {{"POST", "/api/start-client", R"({"port":5000.5})"}},
       .status = "客户端运行中",
       .result = "客户端模式已启动",
       .log = {client_start(22000), REFUSED_WARM_UP},
       .client_port_open = true},
      {.name = "StartClientEmptyBodyIsPort0AndEmptiesTheToken",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":1})"},
                 {"POST", "/api/stop-client", ""},
                 {"POST", "/api/start-client", ""}},
       .status = "客户端运行中",
       .result = "客户端模式已启动",
       .log = {client_start(1), "客户端模式停止", client_start(0), REFUSED_WARM_UP},
       .client_port_open = true},
      {.name = "StartClientWhileRunningKeepsTheListenerAndReplacesTheToken",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":9})"},
                 {"POST", "/api/start-client", R"({"token":"U","port":10})"}},
       .status = "客户端运行中",
       .token = "U",
       .result = "错误：客户端已运行",
       .log = {client_start(9)},
       .client_port_open = true},
      {.name = "StartClientWhile5038IsHeldElsewhere",
       .steps = {{"POST", "/api/start-client", R"({"token":"T","port":9})"}},
       .status = "空闲",
       .token = "T",
       .result = "错误：5038 被占用：Address already in use",
       .hold_5038 = true},
      {.name = "OtherTargetsGetThePage",
       .steps = {{"GET", "/", ""}, {"GET", "/index.html", ""}, {"GET", "/favicon.ico", ""}, {"POST", "/api", "{}"},
                 {"DELETE", "/api/start", ""}},
       .status = "空闲"},
  };
}

// Members are built in declaration order, so the fake adb and the echo server exist before SetUp
// starts the relay and the program that use them.
class ControlApi : public testing::TestWithParam<ApiCase> {
 protected:
  // The relay takes token "T", the one most cases send, and port 8443, where the program looks for
  // it; a case that starts client mode without "T" therefore logs REFUSED_WARM_UP.
  void SetUp() override {
    // Joined to an echo server, so that the connections client mode keeps
    // ready stay open (without a target the relay closes them at once).
    test::RelayOptions relay = test::relay_options("127.0.0.1:" + std::to_string(echo_.port()));
    relay.token = "T";
    relay.port = 8443;
    relay_ = std::make_unique<test::RelayProcess>(relay);
    app_ = std::make_unique<test::AppProcess>(adb_);
  }
  // Stops the program before the relay, so that the program's connections end while the relay is
  // still there to close them.
  void TearDown() override {
    app_.reset();
    relay_.reset();
  }

  // Two devices, the second with an empty model; every case expects the page to list both serials
  // in this order, whatever mode it leaves running.
  test::FakeAdb adb_{test::device_listing({{SERIAL_A, "Pixel_7"}, {SERIAL_B, ""}})};
  test::TcpEcho echo_;
  std::unique_ptr<test::RelayProcess> relay_;
  std::unique_ptr<test::AppProcess> app_;
};

// Agent messages start with their device's serial and ": "; the test matches these to keep them
// apart from the program's own log lines.
bool is_device_line(const std::string& message) {
  return message.starts_with(SERIAL_A + ": ") || message.starts_with(SERIAL_B + ": ");
}

TEST_P(ControlApi, RequestsLeaveTheirEffects) {
  const ApiCase& c = GetParam();
  // Stays -1 unless the case holds 5038; it is only closed when a socket was actually taken.
  int holder = -1;
  if (c.hold_5038) {
    // If 5038 is already taken, the case ends here, before any request, since the expected bind
    // failure would mean nothing.
    ASSERT_GE(holder = test::hold_port(5038), 0) << "5038 is busy before the test";
  }

  // Whatever the target, every reply must be the HTML page, so a mistyped or unknown path is
  // checked to show the page rather than an error.
  for (const Step& step : c.steps) {
    const test::HttpReply reply = test::send_request(step.method, step.target, step.body);
    EXPECT_EQ(reply.status, step.status) << step.method << " " << step.target;
    EXPECT_NE(reply.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_TRUE(test::read_page(reply.body).is_page) << step.target;
  }

  // Only cases that leave server mode running wait for registration; the later count check needs
  // both devices' lines in place first.
  if (c.registers) {
    // Each agent logs its registration, then the remote port from the ack.
    EXPECT_TRUE(test::wait_for_page_log(SERIAL_A + ": 已同步到云端", 30s));
    // Exactly two remote-port lines, one per device, mean both agents got their ack.
    EXPECT_TRUE(test::wait_until(
        [&] {
          const PageView page = current_page();
          return std::count_if(page.log.begin(), page.log.end(),
                               [](const std::string& m) { return m.find(": 远程端口 ") != std::string::npos; }) == 2;
        },
        30s));
  }

  // Copies the log without the agent lines, keeping order, so it can be compared against the
  // case's `log` as a sequence.
  const auto own_lines = [](const PageView& page) {
    std::vector<std::string> own;
    std::copy_if(page.log.begin(), page.log.end(), std::back_inserter(own),
                 [](const std::string& m) { return !is_device_line(m); });
    return own;
  };
  // The warm-up's line, when one is due, comes a moment after the request.
  EXPECT_TRUE(test::wait_until([&] { return own_lines(current_page()).size() >= c.log.size(); }, 30s));
  const PageView page = current_page();
  EXPECT_EQ(page.status, c.status);
  EXPECT_EQ(page.token, c.token);
  EXPECT_EQ(page.result, c.result);
  EXPECT_EQ(page.serials, (std::vector<std::string>{SERIAL_A, SERIAL_B}));
  EXPECT_EQ(own_lines(page), c.log);
  // A second start-server must not register the devices again, so each serial's registration line
  // appears exactly once.
  if (c.registers) {
    // Started once: one registration per device, however many start requests.
    EXPECT_EQ(std::count(page.log.begin(), page.log.end(), SERIAL_A + ": 已同步到云端"), 1);
    EXPECT_EQ(std::count(page.log.begin(), page.log.end(), SERIAL_B + ": 已同步到云端"), 1);
  } else {
    // Without server mode, no agent may have logged anything.
    EXPECT_TRUE(std::none_of(page.log.begin(), page.log.end(), is_device_line));
  }
  // While the test itself holds 5038 the port accepts anyway, so checking it would prove nothing.
  if (!c.hold_5038) {
    EXPECT_EQ(test::port_accepts(5038), c.client_port_open);
  }
  // Released before stopping, so the program's exit cannot depend on the held socket.
  if (holder >= 0) ::close(holder);

  // Headless, the program ends cleanly on SIGTERM.
  const int status = app_->stop();
  // A clean end means a normal exit with status 0; an exit by signal fails the check, and the
  // output is printed with it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << app_->output();
}

INSTANTIATE_TEST_SUITE_P(Program, ControlApi, testing::ValuesIn(api_cases()),
                         [](const testing::TestParamInfo<ApiCase>& info) { return info.param.name; });

// A fake adb with no listing: the idle page shows no devices and an empty log, and once the
// program stops nothing answers on 8765.
TEST(ControlProgram, HeadlessSaysWhereThePageIsAndStopsOnSignal) {
  test::FakeAdb adb;
  test::AppProcess app(adb);
  EXPECT_NE(app.output().find("http://127.0.0.1:8765"), std::string::npos);
  const PageView page = current_page();
  EXPECT_TRUE(page.is_page);
  EXPECT_EQ(page.status, "空闲");
  EXPECT_TRUE(page.log.empty());
  EXPECT_TRUE(page.serials.empty());
  const int status = app.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << app.output();
  EXPECT_FALSE(test::port_accepts(8765));
}

// With 8765 held beforehand, the page can never come up, so the program is started without waiting
// for it to be ready.
TEST(ControlProgram, PortTakenGivesOneLocalUiErrorLineAndKeepsRunning) {
  const int holder = test::hold_port(8765);
  ASSERT_GE(holder, 0);
  test::FakeAdb adb;
  test::AppProcess app(adb, {.env = {}, .wait_ready = false});
  // Waits until a newline follows the error text, so that the whole line is compared rather than a
  // partial write.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string out = app.output();
        const auto at = out.find("local ui error:");
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      30s))
      << app.output();
  const std::string output = app.output();
  const auto at = output.find("local ui error:");
  EXPECT_EQ(output.substr(at, output.find('\n', at) - at), "local ui error:Address already in use");
  // Searching again from just past the first match checks that the error was reported once, not on
  // every retry.
  EXPECT_EQ(output.find("local ui error:", at + 1), std::string::npos);
  // A failed page listener must not end the program.
  EXPECT_FALSE(app.exited());
  ::close(holder);
}

}  // namespace
}  // namespace zorvane
