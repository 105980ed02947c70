/*
 * Builds the relay connection URLs for the agent, data and client roles. It also writes and parses
 * the JSON text messages a device host and a relay exchange: registration and its acknowledgement,
 * the carry handshake, and per-client carry and reverse messages. Every parser uses nlohmann's
 * non-throwing parse, so malformed text becomes a discarded value whose type_of is empty, and the
 * parser reports nothing. The JSON-object writers dump compactly with invalid UTF-8 replaced.
 * register_ack_message is instead built by concatenation, so a remote port text passes through
 * unchanged.
 */
#include "wire/relay_protocol.hpp"

#include <nlohmann/json.hpp>

namespace zorvane::wire {
namespace {

// The message types: each written here and nowhere else.
constexpr std::string_view REGISTER = "register";
constexpr std::string_view REGISTER_ACK = "register-ack";
constexpr std::string_view CARRY_READY = "carry-ready";
constexpr std::string_view CARRY_REQUEST = "carry-request";

// The serial and token go through url_encode, while the role is inserted unencoded.
std::string device_url(std::string_view base, std::string_view role, std::string_view serial,
                       std::string_view token) {
  std::string url(base);
  url += "/?role=";
  url += role;
  url += "&deviceId=";
  url += url_encode(serial);
  url += "&token=";
  url += url_encode(token);
  return url;
}

// {"type":TYPE}, the whole of a message that says nothing else.
std::string typed(std::string_view type) { return R"({"type":")" + std::string(type) + R"("})"; }

std::string_view type_of(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

// Returns the remotePort value serialized as JSON text: a number gives "5555", a string keeps its
// quotes, and a missing member gives "null". register_ack_message can put this text back
// unchanged.
std::string port_text(const nlohmann::json& ack) {
  const auto port = ack.find("remotePort");
  if (port == ack.end()) return "null";
  return port->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns nothing when the ack has no carry object. A carry object whose ready is absent or
// outside 1 to CARRY_READY_MOST falls back to CARRY_READY_DEFAULT, so {"carry":{}} still reads as
// carrying.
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

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte grows to at most three characters ("%2F"), so this reservation covers the worst
  // case.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only ASCII letters, digits, '-', '.' and '_' pass unchanged. Everything else, '~' and '+'
    // included, is escaped, so "a+b" becomes "a%2Bb".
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

std::string agent_url(std::string_view base, std::string_view serial, std::string_view token) {
  return device_url(base, ROLE_AGENT, serial, token);
}

std::string adb_agent_url(std::string_view base, std::string_view serial, std::string_view token) {
  return device_url(base, ROLE_DATA, serial, token);
}

std::string adb_client_url(std::string_view base, std::uint16_t remote_port, std::string_view token) {
  std::string url(base);
  url += "/?role=";
  url += ROLE_CLIENT;
  url += "&port=";
  url += std::to_string(remote_port);
  url += "&token=";
  url += url_encode(token);
  return url;
}

std::string register_message(std::string_view serial, std::string_view model) {
  // nlohmann writes members sorted by name, compact, with exactly the escapes
  // the relay expects (\b \f \n \r \t, \u00xx for other controls).
  const nlohmann::json message = {
      {"deviceId", std::string(serial)}, {"model", std::string(model)}, {"type", std::string(REGISTER)}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing or non-string deviceId or model is left empty rather than refusing the message; only
// the type decides.
std::optional<RegisterMessage> parse_register_message(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (type_of(value) != REGISTER) return std::nullopt;
  RegisterMessage message;
  if (const auto id = value.find("deviceId"); id != value.end() && id->is_string()) message.device_id = *id;
  if (const auto model = value.find("model"); model != value.end() && model->is_string()) message.model = *model;
  return message;
}

std::string register_ack_message(const RegisterAck& ack) {
  // Written by hand so that a remote port given as raw text goes out as it is.
  std::string text = typed(REGISTER_ACK);
  // typed ends with '}', which is removed here so members can be appended before closing. With
  // port text "5555" and ready 4 the result is
  // {"type":"register-ack","remotePort":5555,"carry":{"ready":4}}.
  text.pop_back();
  // The port text is appended without quoting or escaping, so it goes out exactly as port_text
  // read it.
  if (ack.remote_port) text += R"(,"remotePort":)" + *ack.remote_port;
  if (ack.carry_ready) text += R"(,"carry":{"ready":)" + std::to_string(*ack.carry_ready) + "}";
  text += "}";
  return text;
}

std::optional<std::string> register_ack_port(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (type_of(value) != REGISTER_ACK) return std::nullopt;
  return port_text(value);
}

AgentMessage parse_agent_message(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const std::string_view type = type_of(value);
  if (type == REGISTER_ACK)
    return {.kind = AgentMessage::Kind::register_ack, .remote_port = port_text(value), .carry_ready = carry_ready(value)};
  if (type == CARRY_REQUEST) return {.kind = AgentMessage::Kind::carry_request};
  // Anything else, unparsable text included, gives a default-constructed AgentMessage.
  return {};
}

std::string carry_ready_message() { return typed(CARRY_READY); }

bool is_carry_ready(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return type_of(value) == CARRY_READY;
}

std::string carry_request_message() { return typed(CARRY_REQUEST); }

namespace {

constexpr std::string_view CARRY_ENDPOINT = "carry-endpoint";
constexpr std::string_view CARRY_FROM = "carry-from";
constexpr std::string_view REVERSE_READY = "reverse-ready";
constexpr std::string_view REVERSE_OPEN = "reverse-open";
// A host side is short (tcp:PORT, localabstract:NAME); nothing that could
// break a request apart.
constexpr std::size_t HOST_SIDE_LIMIT = 256;

std::string client_message(std::string_view type, std::string_view client_id) {
  const nlohmann::json message = {{"client", client_id}, {"type", type}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> client_of(std::string_view text, std::string_view type) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (type_of(value) != type) return std::nullopt;
  const auto client = value.find("client");
  if (client == value.end() || !client->is_string()) return std::nullopt;
  std::string id = client->get<std::string>();
  if (!is_client_id(id)) return std::nullopt;
  return id;
}

}  // namespace

bool is_client_id(std::string_view text) {
  // Only lower-case hex digits pass, so an id of the right length in upper case is refused and
  // client_of reports no message.
  return text.size() == CLIENT_ID_DIGITS && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string carry_endpoint_message(std::string_view client_id) { return client_message(CARRY_ENDPOINT, client_id); }
std::string carry_from_message(std::string_view client_id) { return client_message(CARRY_FROM, client_id); }
std::optional<std::string> parse_carry_endpoint(std::string_view text) { return client_of(text, CARRY_ENDPOINT); }
std::optional<std::string> parse_carry_from(std::string_view text) { return client_of(text, CARRY_FROM); }

std::string reverse_ready_message(std::string_view client_id) { return client_message(REVERSE_READY, client_id); }
std::optional<std::string> parse_reverse_ready(std::string_view text) { return client_of(text, REVERSE_READY); }

std::string reverse_open_message(const ReverseOpen& open) {
  const nlohmann::json message = {{"client", open.client}, {"hostSide", open.host_side}, {"type", REVERSE_OPEN}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ReverseOpen> parse_reverse_open(std::string_view text) {
  // client_of has already checked the type and the client id; the text is parsed a second time
  // here to read hostSide.
  auto client = client_of(text, REVERSE_OPEN);
  if (!client) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const auto side = value.find("hostSide");
  if (side == value.end() || !side->is_string()) return std::nullopt;
  std::string host_side = side->get<std::string>();
  if (host_side.empty() || host_side.size() > HOST_SIDE_LIMIT ||
      host_side.find_first_of(std::string_view(";\n\r\t \0", 6)) != std::string::npos)
    return std::nullopt;
  return ReverseOpen{std::move(*client), std::move(host_side)};
}

}  // namespace zorvane::wire
