/*
 * Builds the control page's HTML by filling the named {{slot}} markers of the embedded markup in
 * one left-to-right pass. render_page copies the style sheet and script in as they are, and passes
 * every input string through escape_html. The device and remote slots are filled by
 * render_device_rows and render_remote_rows, which build one row per entry. grant_lines adds one
 * line per live grant under each device row.
 */
#include "control/page_render.hpp"

#include <algorithm>
#include <ctime>

#include "control/page_texts.hpp"

namespace zorvane {

namespace {

// Formats seconds since the epoch as a UTC minute, for example 0 gives "1970-01-01 00:00 UTC"; for
// four-digit years the 32-byte buffer holds that 20-character text with room to spare.
std::string utc_text(std::int64_t seconds) {
  const std::time_t time = seconds;
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

// The escaped id is made once and used three times: in data-grant, in the visible code text and in
// data-revoke. A last_use of 0 shows "从未" with no time and no address.
std::string grant_lines(const std::vector<wire::GrantInfo>& grants) {
  std::string lines;
  for (const wire::GrantInfo& grant : grants) {
    const std::string id = escape_html(grant.id);
    lines += "<div class=grant data-grant=\"" + id + "\"><small><code>" + id + "</code> 到期 " +
             escape_html(utc_text(grant.expires)) + " · 最近使用 ";
    lines += grant.last_use == 0 ? std::string("从未")
                                 : escape_html(utc_text(grant.last_use)) + " 来自 " + escape_html(grant.last_address);
    lines += "</small><button class=ghost data-revoke=\"" + id + "\">撤销</button></div>";
  }
  return lines;
}

}  // namespace

std::string render_device_rows(const DeviceList& devices, const std::vector<std::string>& grantable,
                               const std::map<std::string, std::vector<wire::GrantInfo>>& grants) {
  std::string rows;
  for (const Device& device : devices) {
    const std::string serial = escape_html(device.serial);
    rows += "<div class=device><span><strong>";
    rows += serial;
    rows += "</strong> <small>";
    rows += escape_html(device.model);
    rows += "</small></span><small>已授权</small>";
    // The lookup is linear and compares the raw, unescaped serial, so share controls appear only
    // when the serial matches exactly. The lifetime values are seconds: 3600, 86400 (preselected)
    // and 604800.
    if (std::find(grantable.begin(), grantable.end(), device.serial) != grantable.end()) {
      rows += "<span class=share><select data-lifetime=\"" + serial +
              "\"><option value=3600>1 小时</option><option value=86400 selected>1 天</option>"
              "<option value=604800>7 天</option></select><button data-share=\"" + serial + "\">分享</button></span>";
    }
    rows += "</div>";
    // Grants are keyed by the raw serial, and their lines go right after the device's closing div.
    if (const auto it = grants.find(device.serial); it != grants.end()) rows += grant_lines(it->second);
  }
  return rows;
}

std::string render_remote_rows(const std::vector<RemoteDeviceView>& devices) {
  std::string rows;
  for (const RemoteDeviceView& device : devices) {
    const std::string number = std::to_string(device.number);
    const std::string state = escape_html(device.state);
    rows += "<div class=remote data-device=\"" + number + "\" data-state=\"" + state + "\" data-address=\"" +
            escape_html(device.address) + "\"><span><strong>#" + number + "</strong> ";
    // A remote device whose serial is still empty shows "…" in its place.
    rows += device.serial.empty() ? std::string("…") : escape_html(device.serial);
    if (!device.address.empty()) rows += " <small>" + escape_html(device.address) + "</small>";
    if (device.number == 1) rows += " <small>5038</small>";
    rows += "</span><span><small class=state>" + state;
    if (!device.note.empty()) rows += " · " + escape_html(device.note);
    rows += "</small><button class=ghost data-leave=\"" + number + "\">断开</button></span></div>";
  }
  return rows;
}

// The slots are filled in one pass over the markup, so a value that happens to
// contain "{{...}}" is copied out as it is and never looked at again.
std::string render_page(const PageInputs& inputs) {
  const std::string_view markup = page_text::page_html;
  std::string page;
  // The reservation is only a capacity hint: the markup, style and script sizes, twice the log to
  // allow for escaping growth, and 1024 bytes of slack.
  page.reserve(markup.size() + page_text::style_css.size() + page_text::script_js.size() +
               inputs.log.size() * 2 + 1024);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = markup.find("{{", pos);
    // With no "{{" left, close is npos as well. An unclosed "{{" also ends the loop, so the line
    // after the loop copies the tail literally.
    const std::size_t close = open == std::string_view::npos ? open : markup.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    page += markup.substr(pos, open - pos);
    // For "a{{token}}b", open is 1 and close is 8, so slot is substr(3, 5) = "token"; pos then
    // becomes 10, and "b" is copied after the loop.
    const std::string_view slot = markup.substr(open + 2, close - open - 2);
    if (slot == "style") page += page_text::style_css;
    else if (slot == "script") page += page_text::script_js;
    else if (slot == "token") page += escape_html(inputs.token);
    else if (slot == "status") page += escape_html(inputs.status);
    else if (slot == "result") page += escape_html(inputs.result);
    else if (slot == "relay_address") page += escape_html(inputs.relay_address);
    else if (slot == "relay_pin") page += escape_html(inputs.relay_pin);
    else if (slot == "devices") page += render_device_rows(inputs.devices, inputs.grantable, inputs.grants);
    else if (slot == "log") page += escape_html(inputs.log);
    else if (slot == "remote_devices") page += render_remote_rows(inputs.remote_devices);
    else page += markup.substr(open, close + 2 - open);
    pos = close + 2;
  }
  page += markup.substr(pos);
  return page;
}

}  // namespace zorvane
