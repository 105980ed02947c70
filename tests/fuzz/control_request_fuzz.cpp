// What the control server decides about a request, and the page it answers
// with, for any request it could be handed. The input is cut at zero bytes
// into target, Host, Origin, Sec-Fetch-Site, body and an adb listing; a
// header field that is cut out empty counts as not sent.
//
// Decisions: only the two host names of our own page are served; an action
// is chosen by byte-exact prefix; an action is refused when the browser says
// it comes from elsewhere. Page: whatever the token, the log and the device
// listing hold, none of it becomes markup. Every character that could open or
// close an element or an attribute is the template's own, so their counts
// equal those of the same page rendered from harmless inputs of the same
// shape, and the token field shows the token exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utf8.hpp"
#include "control/control_actions.hpp"
#include "control/page_render.hpp"
#include "control/request_guard.hpp"
#include "fuzz_check.hpp"
#include "sharing/device_list.hpp"

namespace {

std::vector<std::string_view> cut(std::string_view input, std::size_t parts) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < parts) {
    const std::size_t zero = input.find('\0');
    if (zero == std::string_view::npos) break;
    fields.push_back(input.substr(0, zero));
    input.remove_prefix(zero + 1);
  }
  fields.push_back(input);
  fields.resize(parts);
  return fields;
}

std::optional<std::string_view> sent(std::string_view field) {
  if (field.empty()) return std::nullopt;
  return field;
}

zorvane::Action expected_action(std::string_view target) {
  const std::pair<std::string_view, zorvane::Action> prefixes[] = {
      {"/api/start-server", zorvane::Action::start_server},
      {"/api/stop-server", zorvane::Action::stop_server},
      {"/api/start-client", zorvane::Action::start_client},
      {"/api/stop-client", zorvane::Action::stop_client},
  };
  for (const auto& [path, action] : prefixes)
    if (target.size() >= path.size() && target.compare(0, path.size(), path) == 0) return action;
  return zorvane::Action::none;
}

bool own_page(std::optional<std::string_view> origin) {
  return !origin || *origin == "http://127.0.0.1:8765" || *origin == "http://localhost:8765";
}

bool not_cross_site(std::optional<std::string_view> site) {
  return !site || *site == "same-origin" || *site == "none";
}

// The characters that carry markup.
struct MarkupCount {
  std::size_t open = 0, close = 0, quote = 0, apostrophe = 0;
  bool operator==(const MarkupCount&) const = default;
};

MarkupCount count_markup(std::string_view page) {
  MarkupCount n;
  for (const char c : page) {
    n.open += c == '<';
    n.close += c == '>';
    n.quote += c == '"';
    n.apostrophe += c == '\'';
  }
  return n;
}

// The same records with harmless text in place of every string.
zorvane::DeviceList harmless(const zorvane::DeviceList& devices) {
  zorvane::DeviceList out;
  for (std::size_t i = 0; i < devices.size(); ++i) out.push_back({{"serial", "s"}, {"model", "m"}});
  return out;
}

std::string unescape(std::string_view text) {
  const std::pair<std::string_view, char> references[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [reference, c] : references) {
      if (text.substr(i, reference.size()) == reference) {
        out += c;
        i += reference.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string token_field(const std::string& page) {
  const std::string before = R"(<input id="token" type="password" value=")";
  const auto start = page.find(before);
  FUZZ_CHECK(start != std::string::npos);
  const auto end = page.find('"', start + before.size());
  FUZZ_CHECK(end != std::string::npos);
  return page.substr(start + before.size(), end - start - before.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = cut(std::string_view(reinterpret_cast<const char*>(data), size), 6);
  const std::string_view target = fields[0], host = fields[1], body = fields[4], listing = fields[5];
  const std::optional<std::string_view> origin = sent(fields[2]), site = sent(fields[3]);

  FUZZ_CHECK(zorvane::host_allowed(host) == (host == "127.0.0.1:8765" || host == "localhost:8765"));
  FUZZ_CHECK(zorvane::choose_action(target) == expected_action(target));
  const zorvane::RequestOrigin request{.host = host, .origin = origin, .sec_fetch_site = site};
  FUZZ_CHECK(zorvane::action_origin_allowed(request) == (own_page(origin) && not_cross_site(site)));

  // The page as the server would render it after a start-client with this body.
  zorvane::PageInputs inputs;
  inputs.token = zorvane::parse_start_client_body(body).token;
  inputs.status = "空闲";
  inputs.devices = zorvane::parse_device_list(listing);
  inputs.log = zorvane::to_valid_utf8(target);
  inputs.result = zorvane::to_valid_utf8(host);
  const std::string page = zorvane::render_page(inputs);

  zorvane::PageInputs plain = inputs;
  plain.token = std::string(inputs.token.size() > 0, 't');
  plain.devices = harmless(inputs.devices);
  plain.log = std::string(inputs.log.size() > 0, 'l');
  plain.result = std::string(inputs.result.size() > 0, 'r');
  FUZZ_CHECK(count_markup(page) == count_markup(zorvane::render_page(plain)));

  FUZZ_CHECK(unescape(token_field(page)) == inputs.token);
  return 0;
}
