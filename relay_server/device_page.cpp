/*
 * Builds the device page's HTML from a template whose one slot is filled with a part chosen by the
 * result. It also supplies the page's response headers and reads the token from a posted form.
 * Device ids are escaped before they go into the table; form_only leaves the slot empty.
 */
#include "relay_server/device_page.hpp"

#include "html/html_escape.hpp"
#include "relay_kit/query.hpp"
#include "relay_server/relay_page_texts.hpp"

namespace zorvane::relay_server {

std::string render_device_page(PageResult result, const std::vector<PageDevice>& devices) {
  std::string part;
  if (result == PageResult::refused) {
    part = "  <p class=\"refused\">令牌无效。</p>\n";
  } else if (result == PageResult::devices && devices.empty()) {
    part = "  <p class=\"empty\">这个令牌还没有注册设备。</p>\n";
  } else if (result == PageResult::devices) {
    part = "  <table>\n    <tr><th>设备</th><th>远程端口</th><th>状态</th></tr>\n";
    for (const PageDevice& device : devices)
      part += "    <tr><td class=\"device\">" + escape_html(device.device_id) + "</td><td class=\"port\">" +
              std::to_string(device.port) + "</td><td>" + (device.online ? "在线" : "离线") + "</td></tr>\n";
    part += "  </table>\n";
  }
  std::string page(relay_page_text::device_page_html);
  const std::string_view slot = "{{result}}\n";
  // The slot includes its newline, and only its first occurrence is replaced. A template without
  // it is returned unchanged.
  if (const auto at = page.find(slot); at != std::string::npos) page.replace(at, slot.size(), part);
  return page;
}

std::vector<std::pair<std::string, std::string>> device_page_headers() {
  return {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
  };
}

// The body is prefixed with "/?" so parse_query reads it as a query string. Each '+' becomes %20
// first, while a literal plus stays %2B: "token=a+b%2Bc" becomes "/?token=a%20b%2Bc".
std::optional<std::string> form_token(std::string_view body) {
  // Forms write a space as '+', and a plus as %2B.
  std::string target = "/?";
  for (const char c : body) {
    if (c == '+')
      target += "%20";
    else
      target += c;
  }
  const auto fields = kit::parse_query(target);
  const auto token = fields.find("token");
  if (token == fields.end()) return std::nullopt;
  return token->second;
}

}  // namespace zorvane::relay_server
