#include "control/page_render.hpp"

#include "control/page_texts.hpp"

namespace zorvane {

std::string render_device_rows(const DeviceList& devices) {
  std::string rows;
  for (const Device& device : devices) {
    rows += "<div class=device><span><strong>";
    rows += escape_html(device.serial);
    rows += "</strong> <small>";
    rows += escape_html(device.model);
    rows += "</small></span><small>已授权</small></div>";
  }
  return rows;
}

// The slots are filled in one pass over the markup, so a value that happens to
// contain "{{...}}" is copied out as it is and never looked at again.
std::string render_page(const PageInputs& inputs) {
  const std::string_view markup = page_text::page_html;
  std::string page;
  page.reserve(markup.size() + page_text::style_css.size() + page_text::script_js.size() +
               inputs.log.size() * 2 + 1024);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = markup.find("{{", pos);
    const std::size_t close = open == std::string_view::npos ? open : markup.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    page += markup.substr(pos, open - pos);
    const std::string_view slot = markup.substr(open + 2, close - open - 2);
    if (slot == "style") page += page_text::style_css;
    else if (slot == "script") page += page_text::script_js;
    else if (slot == "token") page += escape_html(inputs.token);
    else if (slot == "status") page += escape_html(inputs.status);
    else if (slot == "result") page += escape_html(inputs.result);
    else if (slot == "relay_address") page += escape_html(inputs.relay_address);
    else if (slot == "relay_pin") page += escape_html(inputs.relay_pin);
    else if (slot == "devices") page += render_device_rows(inputs.devices);
    else if (slot == "log") page += escape_html(inputs.log);
    else page += markup.substr(open, close + 2 - open);
    pos = close + 2;
  }
  page += markup.substr(pos);
  return page;
}

}  // namespace zorvane
