// The page the control server answers with, for any request it could be
// handed: whatever the token, the log and the device listing hold, none of it
// becomes markup. Every character that could open or close an element or an
// attribute is the template's own, so their counts equal those of the same
// page rendered from harmless inputs of the same shape, and the token field
// shows the token exactly. The input is cut at zero bytes into target, Host,
// body and an adb listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utf8.hpp"
#include "adb/device_list.hpp"
#include "control/control_actions.hpp"
#include "control/page_render.hpp"
#include "fuzz_check.hpp"
#include "support/page_text.hpp"

namespace {

using zorvane::test::between;
using zorvane::test::unescape;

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
  for (std::size_t i = 0; i < devices.size(); ++i) out.push_back({"s", "m"});
  return out;
}

std::string token_field(const std::string& page) {
  const std::optional<std::string> value = between(page, R"(<input id="token" type="password" value=")", "\"");
  FUZZ_CHECK(value.has_value());
  return *value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = cut(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  const std::string_view target = fields[0], host = fields[1], body = fields[2], listing = fields[3];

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
