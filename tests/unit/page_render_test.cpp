// The control page: each input lands in its place, escaped, and nothing else
// about the page moves.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "control/page_render.hpp"
#include "control/page_texts.hpp"
#include "support/page_text.hpp"

namespace zorvane {
namespace {

// The text between the first `before` and the next `after`, or "<missing>".
std::string between(const std::string& page, const std::string& before, const std::string& after) {
  // test::between gives an empty optional when a marker is absent, and "<missing>" turns that into
  // a value no expected string equals, so a lost marker fails the comparison instead of passing as
  // an empty field.
  return test::between(page, before, after).value_or("<missing>");
}

// Each extractor is tied to the exact markup around one field; if render_page changes that markup,
// the extractor gives "<missing>" and every table case fails at that place.
std::string token_value(const std::string& page) {
  return between(page, R"(<input id="token" type="password" value=")", R"(" placeholder="ACCESS_TOKEN">)");
}
std::string status_text(const std::string& page) { return between(page, R"(<i class="dot"></i>)", "</span>"); }
std::string result_text(const std::string& page) { return between(page, R"(<div class="result" id="result">)", "</div>"); }
std::string device_rows(const std::string& page) {
  // The list is cut at a closing div followed by the next row div, because the device rows hold
  // "</div>" themselves and a bare "</div>" would stop after the first row.
  return between(page, R"(<div id="devs">)", "</div>\n    <div class=\"row\"");
}
std::string log_text(const std::string& page) { return between(page, R"(<div class="log" id="log">)", "</div>"); }
// Joins the address and pin values with one blank, the form RenderCase::relay expects; each value
// ends at the first double quote, which escaping keeps out of the value.
std::string relay_fields(const std::string& page) {
  return between(page, R"(<input id="relayAddress" value=")", "\"") + " " +
         between(page, R"(<input id="relayPin" value=")", "\"");
}

// Used to count markup characters in HostileInputsAddNoMarkup.
std::size_t count_of(const std::string& text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// One table row: the inputs, then the text expected in each extracted place; relay defaults to "
// ", the join of two empty fields, so cases that set no relay input still compare.
struct RenderCase {
  const char* name;
  PageInputs inputs;
  std::string token, status, devices, log, result;
  std::string relay = " ";  // address and pin, a blank between
};

// HOSTILE holds each character escape_html replaces, and HOSTILE_ESCAPED is the expected result: &
// as &amp;, < as &lt;, > as &gt;, " as &quot; and ' as &#39;.
const std::string HOSTILE = R"(a&b<c>d"e'f)";
const std::string HOSTILE_ESCAPED = "a&amp;b&lt;c&gt;d&quot;e&#39;f";

// The cases show that devices render in the given order as one div each, with the serial in strong
// and the model in small; empty fields leave empty tags but keep the row; line feeds in the log
// pass unchanged; and "{{...}}" markers inside values are printed as they stand, not filled as
// slots.
std::vector<RenderCase> render_cases() {
  return {
      {"FreshStart", {.token = "", .status = "空闲", .devices = {}, .log = "", .result = ""}, "", "空闲", "", "", ""},
      {"EveryValueEscaped",
       {.token = HOSTILE,
        .status = HOSTILE,
        .devices = {{HOSTILE, HOSTILE}},
        .log = HOSTILE,
        .result = HOSTILE,
        .relay_address = HOSTILE,
        .relay_pin = HOSTILE},
       HOSTILE_ESCAPED,
       HOSTILE_ESCAPED,
       "<div class=device><span><strong>" + HOSTILE_ESCAPED + "</strong> <small>" + HOSTILE_ESCAPED +
           "</small></span><small>已授权</small></div>",
       HOSTILE_ESCAPED,
       HOSTILE_ESCAPED,
       HOSTILE_ESCAPED + " " + HOSTILE_ESCAPED},
      {"RelayAddressAndPin",
       {.token = "",
        .status = "空闲",
        .devices = {},
        .log = "",
        .result = "",
        .relay_address = "wss://relay.example.net:8443",
        .relay_pin = "sha256:0a"},
       "",
       "空闲",
       "",
       "",
       "",
       "wss://relay.example.net:8443 sha256:0a"},
      {"AttackInTokenStaysInsideTheAttribute",
       {.token = R"("><script>alert(1)</script>)", .status = "空闲", .devices = {}, .log = "", .result = ""},
       "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;",
       "空闲",
       "",
       "",
       ""},
      {"BothModesRunningWithResult",
       {.token = "tok", .status = "服务端运行中", .devices = {}, .log = "", .result = "客户端模式已启动"},
       "tok",
       "服务端运行中",
       "",
       "",
       "客户端模式已启动"},
      {"DevicesInOrderWithEmptyModelAndSerial",
       {.token = "",
        .status = "空闲",
        .devices = {{"emu-5554", "Pixel_7"}, {"10.0.0.2:5555", ""}, {"", ""}},
        .log = "",
        .result = ""},
       "",
       "空闲",
       "<div class=device><span><strong>emu-5554</strong> <small>Pixel_7</small></span><small>已授权</small></div>"
       "<div class=device><span><strong>10.0.0.2:5555</strong> <small></small></span><small>已授权</small></div>"
       "<div class=device><span><strong></strong> <small></small></span><small>已授权</small></div>",
       "",
       ""},
      {"LogKeepsLineFeedsAndNothingAround",
       {.token = "", .status = "空闲", .devices = {}, .log = "08:15:02 | 服务端已停止\n | a\nb", .result = ""},
       "",
       "空闲",
       "",
       "08:15:02 | 服务端已停止\n | a\nb",
       ""},
      {"ErrorResultWithBindReason",
       {.token = "", .status = "空闲", .devices = {}, .log = "", .result = "错误：5038 被占用：Address already in use"},
       "",
       "空闲",
       "",
       "",
       "错误：5038 被占用：Address already in use"},
      {"SlotMarkersInValuesAreNotExpanded",
       {.token = "{{script}}", .status = "空闲", .devices = {}, .log = "{{style}}", .result = ""},
       "{{script}}",
       "空闲",
       "",
       "{{style}}",
       ""},
  };
}

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class RenderTable : public testing::TestWithParam<RenderCase> {};

// One render per case, with all six places checked, so a value landing in the wrong place fails
// two comparisons.
TEST_P(RenderTable, InputsLandEscapedInTheirPlaces) {
  const RenderCase& c = GetParam();
  const std::string page = render_page(c.inputs);
  EXPECT_EQ(token_value(page), c.token);
  EXPECT_EQ(status_text(page), c.status);
  EXPECT_EQ(device_rows(page), c.devices);
  EXPECT_EQ(log_text(page), c.log);
  EXPECT_EQ(result_text(page), c.result);
  EXPECT_EQ(relay_fields(page), c.relay);
}

// The case name becomes the test's name, so names must stay unique and may hold only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Page, RenderTable, testing::ValuesIn(render_cases()),
                         [](const testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

TEST(PageRender, HostileInputsAddNoMarkup) {
  // Whatever the values hold, the page has the tags and quotes of the empty
  // page plus those of the device rows: no value opened or closed anything.
  const std::string empty = render_page({.token = "", .status = "", .devices = {}, .log = "", .result = ""});
  const std::string hostile = render_page({.token = HOSTILE,
                                           .status = HOSTILE,
                                           .devices = {{HOSTILE, HOSTILE}},
                                           .log = HOSTILE,
                                           .result = HOSTILE,
                                           .relay_address = HOSTILE,
                                           .relay_pin = HOSTILE});
  // One empty row gives the tags and quotes a device row adds whatever its content; the escaped
  // values hold none of < > " ', so any extra count means a value added markup.
  const std::string row = render_device_rows({{"", ""}});
  for (const char c : {'<', '>', '"', '\''})
    EXPECT_EQ(count_of(hostile, c), count_of(empty, c) + count_of(row, c)) << "character " << c;
}

TEST(PageRender, FixedTextsAreCarriedWhole) {
  // Default inputs: the page must start with the doctype, hold the style and script texts whole,
  // and leave no "{{" slot marker unfilled.
  const std::string page = render_page({});
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find(page_text::style_css), std::string::npos);
  EXPECT_NE(page.find(page_text::script_js), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // The exact texts the page is known by.
  for (const char* text : {"<title>Zorvane</title>", "<h2>Zorvane</h2>", "双模式 · 服务端共享设备，客户端原生 ADB",
                           "<h3>访问令牌</h3>", "<h3>中继</h3>", "<h3>服务端模式</h3>", "<h3>客户端模式</h3>", "<h3>日志</h3>",
                           "选择本机连接的设备并同步到云端。网页端会显示设备编号与端口。", ">同步全部设备</button>",
                           ">停止同步</button>", ">连接</button>", ">断开</button>",
                           R"(<input id="remotePort" placeholder="输入网页显示的远程端口" style="width:220px">)",
                           "zorvane-theme", "6000"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

// Each remote row carries its number, state and address in data attributes and a leave button
// keyed by the number; the expected text also shows 5038 only beside the "device" state, a
// non-empty note joined to the state with " · ", and an ellipsis when serial and address are both
// empty.
TEST(PageRender, RemoteDevicesEachWithStateAndTheirOwnLeaveButton) {
  const std::vector<RemoteDeviceView> devices = {
      {.number = 1, .serial = "R58M", .address = "127.0.0.1:40001", .state = "device", .note = ""},
      {.number = 3, .serial = HOSTILE, .address = HOSTILE, .state = HOSTILE, .note = HOSTILE},
      {.number = 4, .serial = "", .address = "", .state = "connecting", .note = ""},
  };
  const std::string page = render_page({.token = "", .status = "客户端运行中", .devices = {}, .log = "", .result = "",
                                        .remote_devices = devices});
  // The list is cut at the first line feed, so all rows and the closing div of remotes must stay
  // on one line.
  EXPECT_EQ(between(page, R"(<div id="remotes">)", "\n"),
            "<div class=remote data-device=\"1\" data-state=\"device\" data-address=\"127.0.0.1:40001\"><span>"
            "<strong>#1</strong> R58M <small>127.0.0.1:40001</small> <small>5038</small></span><span>"
            "<small class=state>device</small><button class=ghost data-leave=\"1\">断开</button></span></div>"
            "<div class=remote data-device=\"3\" data-state=\"" + HOSTILE_ESCAPED + "\" data-address=\"" +
                HOSTILE_ESCAPED + "\"><span><strong>#3</strong> " + HOSTILE_ESCAPED + " <small>" + HOSTILE_ESCAPED +
                "</small></span><span><small class=state>" + HOSTILE_ESCAPED + " · " + HOSTILE_ESCAPED +
                "</small><button class=ghost data-leave=\"3\">断开</button></span></div>"
                "<div class=remote data-device=\"4\" data-state=\"connecting\" data-address=\"\"><span>"
                "<strong>#4</strong> …</span><span><small class=state>connecting</small>"
                "<button class=ghost data-leave=\"4\">断开</button></span></div></div>");
}

// Exactly five characters are replaced, each on its own with no check for entities already
// present, so "&amp;" becomes "&amp;amp;"; UTF-8, tabs and line feeds pass unchanged.
TEST(EscapeHtml, EachSpecialCharacterAndNothingElse) {
  EXPECT_EQ(escape_html(R"(&<>"')"), "&amp;&lt;&gt;&quot;&#39;");
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  const std::string plain = "emu-5554 10.0.0.2:5555 模型 \n\t";
  EXPECT_EQ(escape_html(plain), plain);
}

}  // namespace
}  // namespace zorvane
