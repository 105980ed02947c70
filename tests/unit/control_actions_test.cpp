// The control actions without HTTP: which target runs what, how bodies are
// read, the request guard, and what each action leaves in the shared state.
// Device listing goes to a fake adb; client mode binds a free port instead of
// 5038. Starting server mode for real needs the relay and is covered by the
// whole-program tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>

#include "control/control_actions.hpp"
#include "control/relay_setting_file.hpp"
#include "control/request_guard.hpp"
#include "support/fake_adb.hpp"
#include "support/page_text.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;
using test::log_messages;

// choose_action matches a fixed byte prefix, so anything after it still selects the action: a
// query, a fragment, a trailing slash or extra letters. Upper case, a prefix one letter short, a
// doubled slash, a percent-encoded letter or an absolute URL select Action::none, as do the root
// and the empty target.
TEST(ChooseAction, ByteExactPrefixWhateverFollows) {
  const std::pair<const char*, Action> cases[] = {
      {"/api/start-server", Action::start_server},
      {"/api/start-server?token=x", Action::start_server},
      {"/api/start-serverXYZ", Action::start_server},
      {"/api/stop-server", Action::stop_server},
      {"/api/start-client#frag", Action::start_client},
      {"/api/stop-client/", Action::stop_client},
      {"/api/set-relay", Action::set_relay},
      {"/API/START-SERVER", Action::none},
      {"/api/start-serve", Action::none},
      {"//api/stop-client", Action::none},
      {"/api/%73top-client", Action::none},
      {"http://127.0.0.1:8765/api/stop-client", Action::none},
      {"/", Action::none},
      {"/favicon.ico", Action::none},
      {"", Action::none},
  };
  for (const auto& [target, action] : cases) EXPECT_EQ(choose_action(target), action) << target;
}

// A token comes back only from a complete JSON object whose member is spelled exactly "token" and
// holds a string. An empty string is a real token here, distinct from nullopt. Another value type,
// a non-object, an unclosed or trailing body, or bytes that are not UTF-8 all give nullopt.
TEST(StartServerBody, TokenOnlyFromAStringMember) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"token":"abc"})", "abc"},
      {R"({"token":""})", ""},
      {R"({"token":"a","token":"b"})", "b"},  // the later duplicate wins
      {R"({"token":"x","other":1})", "x"},
      {R"({"Token":"abc"})", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"token":null})", std::nullopt},
      {R"(["token","abc"])", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"({"token":"abc")", std::nullopt},
      {R"({"token":"abc"} trailing)", std::nullopt},
      {"", std::nullopt},
      {"{\"token\":\"\xff\"}", std::nullopt},  // not UTF-8: not JSON either
  };
  for (const auto& [body, token] : cases) EXPECT_EQ(start_server_token(body), token) << body;
}

// Whole numbers that fit 64 bits wrap modulo 65536: 65536 gives 0, 65537 gives 1, and 2^64−1 gives
// 65535. A body that parses but has no usable port (a string, a negative or fractional value, a
// float or exponent form, a number beyond 64 bits, null, a missing member, or an array) gets port
// 22000. A body that is not JSON at all gets port 0.
TEST(StartClientBody, PortAndTokenRules) {
  struct Case {
    const char* body;
    std::string token;
    std::uint16_t port;
  };
  const Case cases[] = {
      {R"({"token":"t","port":5000})", "t", 5000},
      {R"({"port":65535})", "", 65535},
      {R"({"port":65536})", "", 0},
      {R"({"port":65537})", "", 1},
      {R"({"port":18446744073709551615})", "", 65535},   // largest 64-bit value
      {R"({"port":18446744073709551616})", "", 22000},   // one more: not 64-bit
      {R"({"port":"5000"})", "", 22000},
      {R"({"port":-1})", "", 22000},
      {R"({"port":-0})", "", 22000},
      {R"({"port":5000.5})", "", 22000},
      {R"({"port":5000.0})", "", 22000},
      {R"({"port":5e3})", "", 22000},
      {R"({"port":null})", "", 22000},
      {R"({"token":7})", "", 22000},
      {R"({})", "", 22000},
      {R"([1,2])", "", 22000},
      {"", "", 0},
      {"not json", "", 0},
      {R"({"token":"t","port":1)", "", 0},
  };
  for (const Case& c : cases) {
    const StartClientBody parsed = parse_start_client_body(c.body);
    EXPECT_EQ(parsed.token, c.token) << c.body;
    EXPECT_EQ(parsed.remote_port, c.port) << c.body;
  }
}

// An older page or a script says nothing of the own adb: it is joined.
TEST(StartClientBody, OwnAdbIsOnUnlessTurnedOff) {
  // Only a JSON boolean false turns own_adb off. 0 and the string "false" leave it on, a duplicate
  // member takes its later value, and an unparseable body keeps the default of on.
  const struct {
    const char* body;
    bool own_adb;
  } cases[] = {
      {R"({"token":"t","port":1,"ownAdb":false})", false},
      {R"({"token":"t","port":1,"ownAdb":true})", true},
      {R"({"token":"t","port":1})", true},
      {R"({"ownAdb":0})", true},
      {R"({"ownAdb":"false"})", true},
      {R"({"ownAdb":true,"ownAdb":false})", false},
      {"not json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_start_client_body(c.body).own_adb, c.own_adb) << c.body;
}

// Only the two loopback names with port 8765 pass. A missing port, another port, a suffix after
// the port, the IPv6 loopback and the wildcard address are all refused.
TEST(RequestGuard, OnlyOurOwnHostNames) {
  for (const char* host : {"127.0.0.1:8765", "localhost:8765"}) EXPECT_TRUE(host_allowed(host)) << host;
  for (const char* host : {"", "127.0.0.1", "localhost", "127.0.0.1:8766", "evil.example:8765",
                           "attacker.test", "127.0.0.1:8765.evil", "[::1]:8765", "0.0.0.0:8765"})
    EXPECT_FALSE(host_allowed(host)) << host;
}

TEST(RequestGuard, ActionsOnlyFromOurPageOrNoBrowserAtAll) {
  using O = std::optional<std::string_view>;
  struct Case {
    O origin, site;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},  // curl and the like
      {"http://127.0.0.1:8765", "same-origin", true},
      {"http://localhost:8765", std::nullopt, true},
      {std::nullopt, "none", true},  // typed into the address bar
      {"null", std::nullopt, false},
      {"", std::nullopt, false},
      {"http://127.0.0.1:9999", "same-site", false},
      {"https://127.0.0.1:8765", std::nullopt, false},
      {"http://127.0.0.1:8765/", std::nullopt, false},
      {"http://evil.example", "cross-site", false},
      {std::nullopt, "cross-site", false},
      {std::nullopt, "same-site", false},
      {"http://127.0.0.1:8765", "cross-site", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(action_origin_allowed({.host = "127.0.0.1:8765", .origin = c.origin, .sec_fetch_site = c.site}),
              c.allowed)
        << c.origin.value_or("(none)") << " / " << c.site.value_or("(none)");
}

// True while some socket listens on 127.0.0.1:`port`. Binding, not connecting:
// a connection would be accepted and carried to the relay by a tunnel thread
// that could still be at work when the test process exits.
bool port_listened_on(unsigned short port) {
  // SO_REUSEADDR lets the probe bind over connections left in TIME_WAIT, so the only thing that
  // makes bind fail with EADDRINUSE is a socket still listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = test::loopback_address(port);
  // Any other bind failure, like a successful bind, counts as free. The probe socket is closed
  // straight away, so a successful bind holds nothing.
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// The page fields the tests look at.
std::string page_result(const std::string& page) {
  // A missing result block gives "<missing>", so a page without the block is not mistaken for an
  // empty result.
  return test::between(page, R"(<div class="result" id="result">)", "</div>").value_or("<missing>");
}
std::string page_status(const std::string& page) {
  // The status text runs from the dot icon up to the closing span.
  return test::between(page, R"(<i class="dot"></i>)", "</span>").value_or("<missing>");
}

// Each test drives handle_control_request through a private io_context, with its own AppState and
// ControlSide. Device listings come from a fake adb that the fixture puts first on PATH.
class ControlActions : public testing::Test {
 protected:
  void SetUp() override {
    path_.set("PATH", adb_.path_env());
    side_.client_port = 0;                  // a free port stands in for 5038
    side_.relay.base = "wss://127.0.0.1:1";  // never reached by these tests
  }
  void TearDown() override {
    // The fake adb is released first, so a listing it is holding can finish and the stop pages
    // below are not left waiting on it.
    adb_.release();
    // Stopped while the fake adb is still first on PATH: a stop's page lists
    // devices too, and a real adb would start a server of its own.
    if (side_.client_run) send("POST", "/api/stop-client");
    if (side_.server_run) send("POST", "/api/stop-server");
    // Runs the actions started must have ended before the process exits, or
    // OpenSSL's exit-time cleanup can pull state from under one of them.
    for (const auto& run : side_.stopped_client_runs) EXPECT_TRUE(run->loop.wait_stopped(std::chrono::seconds(10)));
    for (const auto& run : side_.stopped_server_runs) EXPECT_TRUE(run->loop.wait_stopped(std::chrono::seconds(10)));
  }

  // Starts one request on the control loop; `response` is filled once it is answered.
  void begin(std::optional<ControlResponse>& response, std::string method, std::string target, std::string body = "",
             std::optional<std::string> origin = std::nullopt, std::optional<std::string> site = std::nullopt,
             std::string host = "127.0.0.1:8765") {
    // The completion handler rethrows a failed request, so its exception leaves poll or run inside
    // the test. On success it stores the answer in the caller's optional, which must stay alive
    // until the request completes.
    asio::co_spawn(io_,
                   handle_control_request({.method = std::move(method),
                                           .target = std::move(target),
                                           .body = std::move(body),
                                           .host = std::move(host),
                                           .origin = std::move(origin),
                                           .sec_fetch_site = std::move(site)},
                                          state_, side_),
                   [&response](std::exception_ptr failure, ControlResponse answer) {
                     if (failure) std::rethrow_exception(failure);
                     response = std::move(answer);
                   });
    // restart is needed because an earlier run or poll leaves the context stopped. poll runs only
    // the handlers that are ready, so a request blocked on a held listing stays pending and begin
    // returns without an answer.
    io_.restart();
    io_.poll();
  }
  // Runs the control loop until every request begun so far is answered.
  void finish() {
    io_.restart();
    // run returns only once no work is left, that is, when every spawned request has completed or
    // one has thrown.
    io_.run();
  }
  ControlResponse send(std::string method, std::string target, std::string body = "",
                       std::optional<std::string> origin = std::nullopt,
                       std::optional<std::string> site = std::nullopt, std::string host = "127.0.0.1:8765") {
    std::optional<ControlResponse> response;
    begin(response, std::move(method), std::move(target), std::move(body), std::move(origin), std::move(site),
          std::move(host));
    finish();
    // After finish, response holds the answer, because run returned only after the completion
    // handler filled it. A failed request has already thrown out of finish.
    return *response;
  }
  // Polls the control loop until `ready` holds, as the control server's thread
  // would run it while a listing is under way.
  bool serve_until(const std::function<bool()>& ready) {
    // Each try polls the loop once and then tests ready. wait_until repeats this until ready holds
    // or 10 seconds pass.
    return test::wait_until(
        [&] {
          io_.restart();
          io_.poll();
          return ready();
        },
        std::chrono::seconds(10));
  }

  // The second device's listing has no model word, and the page shows it under the default name
  // (see the check on the page test).
  test::FakeAdb adb_{test::device_listing({{"emu-5554", "Pixel_7"}, {"R3CT", ""}})};
  asio::io_context io_;  // the control server's loop; outlives side_, whose listing lives on it
  // Holds the stored token, the log lines and the server and client running flags that the actions
  // read and write.
  AppState state_;
  ControlSide side_;
  test::ScopedEnv path_;  // the fake adb first on PATH until the test's runs have stopped
};

// Before any action the page lists both fake devices, shows the idle status and has an empty
// result block.
TEST_F(ControlActions, PageShowsDevicesStatusAndNoResultBeforeAnyAction) {
  const ControlResponse response = send("GET", "/");
  EXPECT_EQ(response.status, 200u);
  EXPECT_NE(response.body.find("<strong>emu-5554</strong> <small>Pixel_7</small>"), std::string::npos);
  EXPECT_NE(response.body.find("<strong>R3CT</strong> <small>ADB Device</small>"), std::string::npos);
  EXPECT_EQ(page_status(response.body), "空闲");
  EXPECT_EQ(page_result(response.body), "");
}

// Stop actions run even when nothing is running, and they also run from GET and HEAD, with the
// query ignored. Each one adds a log line, and its result stays on the page through later plain
// loads.
TEST_F(ControlActions, StopActionsLogEvenWhenIdleAndResultStaysUntilTheNextAction) {
  EXPECT_EQ(page_result(send("GET", "/api/stop-server").body), "服务端模式已停止");
  EXPECT_EQ(page_result(send("GET", "/").body), "服务端模式已停止");  // the reload after an action
  EXPECT_EQ(page_result(send("HEAD", "/api/stop-client?x").body), "客户端模式已停止");
  EXPECT_EQ(log_messages(state_), (std::vector<std::string>{"服务端已停止", "客户端模式停止"}));
}

// The token from a POST body is stored before any check, so every early stop below still changes
// it. The running check stops the start even while the listing has no ready device.
TEST_F(ControlActions, StartServerEarlyStops) {
  // Empty stored token and no token in the body: nothing changes.
  EXPECT_EQ(page_result(send("POST", "/api/start-server", "{}").body), "错误：请填写访问令牌");
  // A GET reads no body, so its token is not taken.
  EXPECT_EQ(page_result(send("GET", "/api/start-server", R"({"token":"from-get"})").body), "错误：请填写访问令牌");
  // Neither request stored a token: the first had none, and the GET's body was not read.
  EXPECT_EQ(read_token(state_), "");

  // A token but no ready device: the token is kept, the mode stays off.
  adb_.set_listing("List of devices attached\nemu-5554 offline\n");
  EXPECT_EQ(page_result(send("POST", "/api/start-server", R"({"token":"tok"})").body), "错误：未发现已连接设备");
  EXPECT_EQ(read_token(state_), "tok");
  EXPECT_FALSE(state_.server_running->load());

  // Already running: the token is replaced, nothing else happens.
  state_.server_running->store(true);
  EXPECT_EQ(page_result(send("POST", "/api/start-server", R"({"token":"newer"})").body), "错误：服务端已在运行");
  EXPECT_EQ(read_token(state_), "newer");
  state_.server_running->store(false);

  // An empty string empties the token, then stops at the token test.
  EXPECT_EQ(page_result(send("POST", "/api/start-server", R"({"token":""})").body), "错误：请填写访问令牌");
  EXPECT_EQ(read_token(state_), "");
  // None of the early stops writes a log line.
  EXPECT_TRUE(log_messages(state_).empty());
}

TEST_F(ControlActions, StartClientThenStopFreesThePort) {
  // Port 65537 wraps to remote port 1, as the log line checked below shows.
  const ControlResponse started = send("POST", "/api/start-client", R"({"token":"t","port":65537})");
  EXPECT_EQ(page_result(started.body), "客户端模式已启动");
  EXPECT_EQ(page_status(started.body), "客户端运行中");
  EXPECT_EQ(read_token(state_), "t");
  ASSERT_EQ(log_messages(state_).size(), 1u);
  EXPECT_TRUE(log_messages(state_)[0].starts_with("客户端模式启动，远端端口 1，本机 127.0.0.1:"));
  const std::string line = log_messages(state_)[0];
  // client_port is 0, so the bound local port is known only from the log line, read as the number
  // after its last colon.
  const auto port = static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
  EXPECT_TRUE(port_listened_on(port));

  // Again while running: only the token changes (here it is emptied).
  EXPECT_EQ(page_result(send("POST", "/api/start-client", "").body), "错误：客户端已运行");
  EXPECT_EQ(read_token(state_), "");
  EXPECT_EQ(log_messages(state_).size(), 1u);

  EXPECT_EQ(page_result(send("POST", "/api/stop-client").body), "客户端模式已停止");
  EXPECT_FALSE(state_.client_running->load());
  // The listener closes after the stop has answered, so the test polls until the port is free
  // instead of checking once.
  EXPECT_TRUE(test::wait_until([&] { return !port_listened_on(port); }, std::chrono::seconds(10)));
}

TEST_F(ControlActions, StartClientOnAHeldPortReportsTheBindError) {
  // Binding port 0 and then reading getsockname gives a loopback port held by a listening socket.
  // client_port is set to it, so the start's own bind fails with EADDRINUSE.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  side_.client_port = ntohs(address.sin_port);

  const ControlResponse response = send("POST", "/api/start-client", R"({"token":"t2"})");
  // The result shows the bind error's system text. The token is still stored, and no run or log
  // line is left behind.
  EXPECT_EQ(page_result(response.body), "错误：5038 被占用：Address already in use");
  EXPECT_EQ(read_token(state_), "t2");
  EXPECT_FALSE(state_.client_running->load());
  EXPECT_TRUE(log_messages(state_).empty());
  ::close(holder);
}

// Each refused request carries a token body, yet it gets 403 with a body that is not the control
// page. The stored token, the last result, the relay base, the running flag and the log all stay
// as they were.
TEST_F(ControlActions, RefusedRequestsChangeNothing) {
  write_token(state_, "kept");
  side_.last_result = "服务端模式已停止";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> origin, site;
    std::string host;
  };
  const Case cases[] = {
      {"foreign host, page", "GET", "/", std::nullopt, std::nullopt, "evil.example:8765"},
      {"foreign host, action", "POST", "/api/stop-server", std::nullopt, std::nullopt, "attacker.test"},
      {"no host", "GET", "/api/stop-client", std::nullopt, std::nullopt, ""},
      {"cross-origin post", "POST", "/api/start-client", "http://127.0.0.1:9999", "same-site", "127.0.0.1:8765"},
      {"opaque origin", "POST", "/api/start-client", "null", std::nullopt, "127.0.0.1:8765"},
      {"cross-site get", "GET", "/api/start-client", std::nullopt, "cross-site", "localhost:8765"},
      {"cross-site set-relay", "POST", "/api/set-relay", std::nullopt, "cross-site", "127.0.0.1:8765"},
  };
  for (const Case& c : cases) {
    const ControlResponse response = send(c.method, c.target, R"({"token":"stolen"})", c.origin, c.site, c.host);
    EXPECT_EQ(response.status, 403u) << c.name;
    EXPECT_EQ(response.body.find("ACCESS_TOKEN"), std::string::npos) << c.name << ": no page with a refusal";
  }
  EXPECT_EQ(read_token(state_), "kept");
  EXPECT_FALSE(state_.client_running->load());
  EXPECT_TRUE(log_messages(state_).empty());
  EXPECT_EQ(side_.last_result, "服务端模式已停止");
  EXPECT_EQ(side_.relay.base, "wss://127.0.0.1:1");

  // The page itself may be read from another site (it is not an action).
  EXPECT_EQ(send("GET", "/", "", "http://evil.example", "cross-site").status, 200u);
}

// The client is started first so that a stop-client has something to stop. The fake adb is then
// held, and listings is the call count at which the next listing will be under way.
TEST_F(ControlActions, WhileAListingHangsStopsTakeEffectAndStartsDoNotDouble) {
  send("POST", "/api/start-client", R"({"token":"t"})");
  ASSERT_TRUE(state_.client_running->load());
  adb_.hold();
  const std::size_t listings = adb_.calls() + 1;

  // A start-server waits for the listing ...
  std::optional<ControlResponse> start, stop, again;
  begin(start, "POST", "/api/start-server", R"({"token":"t"})");
  // The fake adb has been called for the listing and is blocked, and the start-server still has no
  // answer, so it is waiting on that listing.
  ASSERT_TRUE(serve_until([&] { return adb_.calls() == listings; }));
  EXPECT_FALSE(start);
  // ... while a stop-client takes effect at once, before waiting for the page's listing,
  begin(stop, "POST", "/api/stop-client");
  EXPECT_FALSE(state_.client_running->load());
  EXPECT_TRUE(test::wait_for_log(state_, "客户端模式停止", std::chrono::seconds(10)));
  // ... and a second start-server shares the listing under way.
  begin(again, "POST", "/api/start-server", R"({"token":"t"})");
  // The call count is unchanged, so the second start reuses the listing already under way instead
  // of running adb again.
  EXPECT_EQ(adb_.calls(), listings) << "a second adb ran beside the first";

  adb_.release();
  // After release, the first start runs the server and the second one finds it running. The stop's
  // page, rendered after that, shows the server running. An empty stopped_server_runs shows that
  // only one run was ever made.
  finish();
  ASSERT_TRUE(start && stop && again);
  EXPECT_EQ(page_result(start->body), "服务端模式已启动");
  EXPECT_EQ(page_result(again->body), "错误：服务端已在运行");
  EXPECT_EQ(page_status(stop->body), "服务端运行中");
  EXPECT_TRUE(side_.server_run);
  EXPECT_TRUE(side_.stopped_server_runs.empty()) << "a second run was started";
  EXPECT_EQ(adb_.calls(), listings);
}

// The stop-server logs at once while the start is still blocked on the listing. When the listing
// ends, the start reports the server stopped and leaves no run and no running flag.
TEST_F(ControlActions, AStopServerWhileTheStartWaitsForTheListingWins) {
  adb_.hold();
  std::optional<ControlResponse> start, stop;
  begin(start, "POST", "/api/start-server", R"({"token":"t"})");
  ASSERT_TRUE(serve_until([&] { return adb_.calls() == 1; }));
  begin(stop, "POST", "/api/stop-server");
  EXPECT_TRUE(test::wait_for_log(state_, "服务端已停止", std::chrono::seconds(10)));

  adb_.release();
  finish();
  ASSERT_TRUE(start && stop);
  EXPECT_EQ(page_result(start->body), "错误：服务端已停止");
  EXPECT_FALSE(state_.server_running->load());
  EXPECT_FALSE(side_.server_run);
}

// With a 200 ms limit, each of the three held listings times out and the page lists no devices.
// Only one log line is written for the whole outage. A listing that finishes in time ends the
// outage, so the next timeout logs again.
TEST_F(ControlActions, AListingThatTakesTooLongGivesNoDevicesAndOneLogLine) {
  side_.listing_time_limit = std::chrono::milliseconds(200);
  adb_.hold();
  for (int i = 0; i < 3; ++i) {
    const ControlResponse page = send("GET", "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body.find("<div class=device>"), std::string::npos);
  }
  EXPECT_EQ(log_messages(state_), std::vector<std::string>{"adb 设备列表超时"}) << "one line per outage";

  adb_.release();
  EXPECT_NE(send("GET", "/").body.find("<strong>emu-5554</strong>"), std::string::npos);
  adb_.hold();
  send("GET", "/");
  EXPECT_EQ(log_messages(state_), (std::vector<std::string>{"adb 设备列表超时", "adb 设备列表超时"}))
      << "a new outage after a listing in time";
}

// With a PATH directory that holds no adb, the start reports a missing adb, and the later page
// load adds no second line. Once an adb has run, even with nothing listed, going missing again
// logs anew.
TEST_F(ControlActions, WithoutAnAdbProgramStartServerSaysSoAndTheLogOnce) {
  const test::TempDir no_adb_here;
  path_.set("PATH", no_adb_here.path);
  EXPECT_EQ(page_result(send("POST", "/api/start-server", R"({"token":"tok"})").body), "错误：未找到 adb 程序");
  EXPECT_FALSE(state_.server_running->load());
  send("GET", "/");
  EXPECT_EQ(log_messages(state_), std::vector<std::string>{"未找到 adb 程序"}) << "one line while it stays missing";

  // An adb that runs and lists nothing is not a missing one.
  path_.set("PATH", adb_.path_env());
  adb_.set_listing("List of devices attached\n");
  EXPECT_EQ(page_result(send("POST", "/api/start-server", R"({"token":"tok"})").body), "错误：未发现已连接设备");
  path_.set("PATH", no_adb_here.path);
  send("GET", "/");
  EXPECT_EQ(log_messages(state_), (std::vector<std::string>{"未找到 adb 程序", "未找到 adb 程序"}))
      << "missing again after it was found";
  path_.set("PATH", adb_.path_env());
}

// The value attribute of the input with the given id is passed through test::unescape, and
// "<missing>" is returned when the input is absent.
std::string page_field(const std::string& page, const std::string& id) {
  return test::unescape(test::between(page, "<input id=\"" + id + "\" value=\"", "\"").value_or("<missing>"));
}

// Only the permission bits are kept (mask 07777). A failed stat gives 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A well-formed pin: the sha256: prefix followed by 64 lowercase hex digits.
const std::string PIN = "sha256:" + std::string(64, 'b');

// An invite sets the relay address and pin and fills the token. The file then holds only the
// address and pin, with mode 0600 in a folder with mode 0700, and load_relay_setting reads the
// same values back. The address-form cases show that the scheme is lowercased, spaces and a
// trailing slash are dropped, port 443 is added when none is given, and the pin is cleared.
TEST_F(ControlActions, SetRelayKeepsAddressAndPinAndFillsTheTokenCellFromAnInvite) {
  const test::TempDir settings;
  side_.relay_setting_file = settings.file("config/zorvane/relay.json");  // folders made as needed
  const std::string invite = "zorvane://relay.example.net:8443?pin=" + PIN + "&token=from-invite";
  const ControlResponse set = send("POST", "/api/set-relay", nlohmann::json{{"invite", invite}}.dump());
  EXPECT_EQ(page_result(set.body), "中继已设置：wss://relay.example.net:8443");
  EXPECT_EQ(page_field(set.body, "relayAddress"), "wss://relay.example.net:8443");
  EXPECT_EQ(page_field(set.body, "relayPin"), PIN);
  EXPECT_EQ(read_token(state_), "from-invite");
  EXPECT_EQ(side_.relay.base, "wss://relay.example.net:8443");
  EXPECT_EQ(side_.relay.pin, PIN);

  // The file is read raw, so the checks below can look for the token text anywhere in it, not only
  // in the parsed members.
  const std::string kept = test::read_file(side_.relay_setting_file);
  EXPECT_EQ(nlohmann::json::parse(kept),
            (nlohmann::json{{"address", "wss://relay.example.net:8443"}, {"pin", PIN}}));
  EXPECT_EQ(kept.find("from-invite"), std::string::npos) << "tokens are never kept";
  EXPECT_EQ(mode_of(side_.relay_setting_file), 0600u);
  EXPECT_EQ(mode_of(settings.file("config/zorvane")), 0700u);
  const RelaySettingLoad loaded = load_relay_setting(side_.relay_setting_file);
  ASSERT_TRUE(loaded.target);
  EXPECT_EQ(loaded.target->base, side_.relay.base);
  EXPECT_EQ(loaded.target->pin, PIN);

  // The address form: an empty or missing pin clears it, and the token cell
  // is left alone.
  const struct {
    std::string body, address;
  } cases[] = {
      {R"({"address":"wss://[::1]:9443","pin":""})", "wss://[::1]:9443"},
      {R"({"address":" WSS://relay.example.net/ "})", "wss://relay.example.net:443"},
      {R"({"address":"wss://192.0.2.7:1","pin":null})", "wss://192.0.2.7:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_result(send("POST", "/api/set-relay", c.body).body), "中继已设置：" + c.address) << c.body;
    EXPECT_EQ(side_.relay.base, c.address);
    EXPECT_EQ(side_.relay.pin, "");
    EXPECT_EQ(load_relay_setting(side_.relay_setting_file).target->base, c.address);
  }
  EXPECT_EQ(read_token(state_), "from-invite");
  // A pin written in upper-case hex is stored in lowercase, so it equals PIN.
  const std::string upper = "sha256:" + std::string(64, 'B');
  send("POST", "/api/set-relay", nlohmann::json{{"address", "wss://h:1"}, {"pin", upper}}.dump());
  EXPECT_EQ(side_.relay.pin, PIN) << "kept in its one written form";
  EXPECT_TRUE(log_messages(state_).empty());
}

// A valid setting and a token are set first. After each bad body, unchanged checks that the relay
// base, the pin, the file's exact bytes and the token all match that baseline.
TEST_F(ControlActions, SetRelayRefusesBadInputAndChangesNothing) {
  const test::TempDir settings;
  side_.relay_setting_file = settings.file("zorvane/relay.json");
  send("POST", "/api/set-relay", nlohmann::json{{"address", "wss://relay.example.net:8443"}, {"pin", PIN}}.dump());
  write_token(state_, "kept");
  const std::string file_before = test::read_file(side_.relay_setting_file);
  ASSERT_FALSE(file_before.empty());

  const std::string bad_pin = "错误：证书指纹格式不对，应为 sha256: 加 64 位十六进制数字";
  const std::pair<std::string, std::string> cases[] = {
      {"", "错误：请求内容无法解析"},
      {"[]", "错误：请求内容无法解析"},
      {"{}", "错误：请填写中继地址，或粘贴邀请"},
      {R"({"address":5})", "错误：请填写中继地址，或粘贴邀请"},
      {R"({"address":""})", "错误：中继地址不能为空"},
      {R"({"address":"https://relay.example.net"})", "错误：中继地址必须以 wss:// 开头"},
      {R"({"address":"relay.example.net:443"})", "错误：中继地址必须以 wss:// 开头"},
      {R"({"address":"wss://relay.example.net/relay"})", "错误：中继地址不能带路径，只能是 wss://主机:端口"},
      {R"({"address":"wss://relay.example.net?a=b"})", "错误：中继地址不能带查询参数（?）"},
      {R"({"address":"wss://relay.example.net/?a=b"})", "错误：中继地址不能带查询参数（?）"},
      {R"({"address":"wss://relay.example.net#x"})", "错误：中继地址不能带 # 片段"},
      {R"({"address":"wss://me@relay.example.net"})", "错误：中继地址不能带用户名"},
      {R"({"address":"wss://:443"})", "错误：中继地址缺少主机名"},
      {R"({"address":"wss://re lay:443"})", "错误：中继地址主机名无效"},
      {R"({"address":"wss://relay.example.net:0"})", "错误：中继地址端口必须是 1 到 65535 的数字"},
      {R"({"address":"wss://relay.example.net:65536"})", "错误：中继地址端口必须是 1 到 65535 的数字"},
      {R"({"address":"wss://h:1","pin":"sha256:abc"})", bad_pin},
      {R"({"address":"wss://h:1","pin":")" + std::string(64, 'a') + R"("})", bad_pin},
      {R"({"address":"wss://h:1","pin":7})", bad_pin},
      {R"({"invite":7})", "错误：邀请必须是文本"},
      {R"({"invite":"https://relay.example.net"})", "错误：邀请无法识别，应以 zorvane:// 开头"},
      {R"({"invite":"zorvane://:443?token=t"})", "错误：邀请缺少主机名"},
      {R"({"invite":"zorvane://relay.example.net:443?pin=)" + PIN + R"("})", "错误：邀请缺少访问令牌"},
      {R"({"invite":"zorvane://h:443?pin=sha256:zz&token=t"})", "错误：邀请中的证书指纹格式不对"},
      {R"({"invite":"zorvane://h:99999?token=t"})", "错误：邀请端口必须是 1 到 65535 的数字"},
  };
  const auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(side_.relay.base, "wss://relay.example.net:8443") << what;
    EXPECT_EQ(side_.relay.pin, PIN) << what;
    EXPECT_EQ(test::read_file(side_.relay_setting_file), file_before) << what;
    EXPECT_EQ(read_token(state_), "kept") << what;
  };
  for (const auto& [body, result] : cases) {
    EXPECT_EQ(page_result(send("POST", "/api/set-relay", body).body), result) << body;
    unchanged(body);
  }

  // Both modes take the relay as they start: not while either runs.
  const std::string good = nlohmann::json{{"invite", "zorvane://other:1?token=other"}}.dump();
  // The running flags are reached through pointers, so the loop takes each member's address and
  // stores through it. Each flag is cleared again before the next case.
  for (auto* running : {&state_.server_running, &state_.client_running}) {
    (*running)->store(true);
    EXPECT_EQ(page_result(send("POST", "/api/set-relay", good).body), "错误：请先停止服务端和客户端模式");
    (*running)->store(false);
    unchanged("while a mode runs");
  }

  // A setting that cannot be kept does not count either.
  side_.relay_setting_file = side_.relay_setting_file + "/not-a-folder/relay.json";
  const std::string failed = page_result(send("POST", "/api/set-relay", good).body);
  EXPECT_TRUE(failed.starts_with("错误：无法保存中继设置：")) << failed;
  // The real path is restored, so unchanged compares the file that was written before.
  side_.relay_setting_file = settings.file("zorvane/relay.json");
  unchanged("when it cannot be kept");
  EXPECT_TRUE(log_messages(state_).empty());
}

}  // namespace
}  // namespace zorvane
