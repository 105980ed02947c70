// The start-client body rules, two ways.
//
// Any bytes: an unparsable body gives the empty token and port 0; otherwise
// the token is what start-server would take from the same body (or empty),
// and it survives the trip into the adb-client URL: the URL is plain ASCII,
// and percent-decoding its token parameter gives the token back.
//
// Built bodies: the input chooses how "port" is written (digits, negative,
// fraction, exponent, string, twice) and the token text; the port must come
// out by the rule worked out here independently: a non-negative integer below
// 2^64 keeps its low 16 bits, anything else valid is 22000, and a number with
// a leading zero makes the whole body invalid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/utf8.hpp"
#include "control/control_actions.hpp"
#include "fuzz_check.hpp"
#include "wire/relay_protocol.hpp"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // url_encode writes upper case only
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      FUZZ_CHECK((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z') ||
                 (text[i] >= '0' && text[i] <= '9') || text[i] == '-' || text[i] == '.' || text[i] == '_');
      out += text[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < text.size());
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    FUZZ_CHECK(high >= 0 && low >= 0);
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

void check_any_body(std::string_view body) {
  const zorvane::StartClientBody parsed = zorvane::parse_start_client_body(body);
  if (nlohmann::json::parse(body, nullptr, false).is_discarded()) {
    FUZZ_CHECK(parsed.token.empty() && parsed.remote_port == 0);
    return;
  }
  FUZZ_CHECK(parsed.token == zorvane::start_server_token(body).value_or(""));
  FUZZ_CHECK(zorvane::is_valid_utf8(parsed.token));

  const std::string base = "wss://relay.example";
  const std::string url = zorvane::wire::adb_client_url(base, parsed.remote_port, parsed.token);
  const std::string head = base + "/?role=adb-client&port=" + std::to_string(parsed.remote_port) + "&token=";
  FUZZ_CHECK(url.starts_with(head));
  FUZZ_CHECK(percent_decode(std::string_view(url).substr(head.size())) == parsed.token);
}

// What the port rule gives for "port" written as `digits` (ASCII digits only),
// or nothing when such a number is not valid JSON.
std::optional<std::uint16_t> expected_port(const std::string& digits) {
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  unsigned __int128 value = 0;
  for (const char d : digits) {
    value = value * 10 + static_cast<unsigned>(d - '0');
    if (value > UINT64_MAX) return 22000;
  }
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

void check_built_body(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const unsigned form = data[0] % 6;
  const std::size_t digit_count = 1 + data[1] % 24;
  if (size < 2 + digit_count) return;
  std::string digits;
  for (std::size_t i = 0; i < digit_count; ++i) digits += static_cast<char>('0' + data[2 + i] % 10);
  const std::string token = zorvane::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(data) + 2 + digit_count, size - 2 - digit_count));

  std::string port_text = digits;
  std::optional<std::uint16_t> port = expected_port(digits);
  switch (form) {
    case 0: break;
    case 1: port_text = "-" + digits; if (port) port = 22000; break;
    case 2: port_text = digits + ".5"; if (port) port = 22000; break;
    case 3: port_text = digits + "e0"; if (port) port = 22000; break;
    case 4: port_text = "\"" + digits + "\""; port = 22000; break;
    case 5: port_text = "7," "\"port\":" + digits; break;  // a later duplicate wins
  }
  const std::string body = "{\"token\":" + nlohmann::json(token).dump() + ",\"port\":" + port_text + "}";
  const zorvane::StartClientBody parsed = zorvane::parse_start_client_body(body);
  if (!port) {
    FUZZ_CHECK(parsed.token.empty() && parsed.remote_port == 0);
    return;
  }
  FUZZ_CHECK(parsed.token == token);
  FUZZ_CHECK(parsed.remote_port == *port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_any_body(std::string_view(reinterpret_cast<const char*>(data), size));
  check_built_body(data, size);
  return 0;
}
