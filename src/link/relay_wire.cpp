/*
 * Builds the relay connection URLs and the agent connection's JSON messages, and reads the relay's
 * replies. Values in the query that come from the device or the user pass through url_encode.
 * Replies are parsed without exceptions, so malformed text simply matches no known type.
 */
#include "link/relay_wire.hpp"

#include <nlohmann/json.hpp>

namespace zorvane {

// Reserves three bytes for each input byte, the worst case. Example: "a b" becomes a%20b, and the
// byte 0xC3 becomes %C3 from its high and low nibbles.
std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

namespace {
std::string device_url(std::string_view base, std::string_view role, std::string_view serial,
                       std::string_view token) {
  std::string url(base);
  // The role is a fixed literal and goes in unencoded; only the serial and the token are encoded.
  url += "/?role=";
  url += role;
  url += "&deviceId=";
  url += url_encode(serial);
  url += "&token=";
  url += url_encode(token);
  return url;
}
}  // namespace

std::string agent_url(std::string_view base, std::string_view serial, std::string_view token) {
  return device_url(base, "agent", serial, token);
}

std::string adb_agent_url(std::string_view base, std::string_view serial, std::string_view token) {
  return device_url(base, "adb-agent", serial, token);
}

std::string adb_client_url(std::string_view base, std::uint16_t remote_port, std::string_view token) {
  std::string url(base);
  url += "/?role=adb-client&port=";
  url += std::to_string(remote_port);
  url += "&token=";
  url += url_encode(token);
  return url;
}

std::string register_message(std::string_view serial, std::string_view model) {
  // nlohmann writes members sorted by name, compact, with exactly the escapes
  // the relay expects (\b \f \n \r \t, \u00xx for other controls).
  const nlohmann::json message = {
      {"deviceId", std::string(serial)}, {"model", std::string(model)}, {"type", "register"}};
  // With error_handler_t::replace, invalid UTF-8 in the serial or model becomes U+FFFD instead of
  // throwing.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Returns empty for anything that is not an object with a string "type", including a discarded
// parse result.
std::string_view type_of(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

std::string port_text(const nlohmann::json& ack) {
  const auto port = ack.find("remotePort");
  if (port == ack.end()) return "null";
  // Returns the member's own JSON text, so the number 5 gives 5 and a string gives its quoted
  // form.
  return port->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns nothing without a carry object. With one, "ready" is used only when it is an unsigned
// integer from 1 to CARRY_READY_MOST; ready 0, 9 or -1 all give CARRY_READY_DEFAULT.
std::optional<std::size_t> carry_ready(const nlohmann::json& ack) {
  const auto carry = ack.find("carry");
  if (carry == ack.end() || !carry->is_object()) return std::nullopt;
  const auto ready = carry->find("ready");
  if (ready != carry->end() && ready->is_number_unsigned()) {
    const auto wanted = ready->get<std::uint64_t>();
    if (wanted >= 1 && wanted <= CARRY_READY_MOST) return static_cast<std::size_t>(wanted);
  }
  return CARRY_READY_DEFAULT;
}

}  // namespace

std::optional<std::string> register_ack_port(std::string_view text) {
  // With allow_exceptions false, malformed text gives a discarded value instead of throwing, and
  // type_of then returns empty.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (type_of(value) != "register-ack") return std::nullopt;
  return port_text(value);
}

AgentMessage parse_agent_message(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const std::string_view type = type_of(value);
  if (type == "register-ack")
    return {.kind = AgentMessage::Kind::register_ack, .remote_port = port_text(value), .carry_ready = carry_ready(value)};
  if (type == "carry-request") return {.kind = AgentMessage::Kind::carry_request};
  // Any other type, or text that fails to parse, gives Kind::other with no port and no carry
  // count.
  return {};
}

std::string carry_ready_message() { return R"({"type":"carry-ready"})"; }

}  // namespace zorvane
