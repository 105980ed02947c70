#include "control/relay_setting.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "wire/authority.hpp"
#include "wire/invite.hpp"

namespace zorvane {
namespace {

// Strips spaces, tabs, CR and LF from both ends; text that is all whitespace gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The char is passed through unsigned char so that bytes above 127 never reach tolower as
  // negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string address_of(const wire::HostPort& place) {
  // The port is always written, so a default 443 appears as ":443" in the stored address.
  return "wss://" + wire::uri_host(place.host) + ":" + std::to_string(place.port);
}

const char* host_port_problem(wire::HostPortError error) {
  if (error == wire::HostPortError::no_host) return "缺少主机名";
  if (error == wire::HostPortError::bad_port) return "端口必须是 1 到 65535 的数字";
  // Every other error value gets the invalid-host text.
  return "主机名无效";
}

std::string invite_problem(wire::InviteError error) {
  switch (error) {
    case wire::InviteError::not_an_invite: return "邀请无法识别，应以 zorvane:// 开头";
    case wire::InviteError::no_host: return "邀请缺少主机名";
    case wire::InviteError::bad_host: return "邀请中的主机名无效";
    case wire::InviteError::bad_port: return "邀请端口必须是 1 到 65535 的数字";
    case wire::InviteError::bad_path: return "邀请格式不对：主机和端口之后只能是 ?";
    case wire::InviteError::bad_escape: return "邀请中有无效的 % 转义";
    case wire::InviteError::bad_pin: return "邀请中的证书指纹格式不对";
    case wire::InviteError::no_token: return "邀请缺少访问令牌";
    // none and any value outside the cases fall through to the generic text.
    case wire::InviteError::none: break;
  }
  return "邀请格式不对";
}

constexpr const char* BAD_PIN = "证书指纹格式不对，应为 sha256: 加 64 位十六进制数字";

// A pin member: missing, null or empty is none.
std::optional<std::string> pin_member(const nlohmann::json& object, std::string& error) {
  const auto it = object.find("pin");
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    error = BAD_PIN;
    return std::nullopt;
  }
  const std::string_view text = trimmed(it->get_ref<const std::string&>());
  if (text.empty()) return std::string();
  auto pin = wire::normalized_pin(text);
  if (!pin) error = BAD_PIN;
  return pin;
}

// Address and pin of an object, as a request or the settings file gives them.
SetRelayRequest address_and_pin(const nlohmann::json& object) {
  SetRelayRequest request;
  const auto address = object.find("address");
  if (address == object.end() || !address->is_string()) {
    request.error = "请填写中继地址，或粘贴邀请";
    return request;
  }
  // The address is checked before the pin, so an object with both a bad address and a bad pin
  // reports only the address.
  RelayAddressCheck checked = check_relay_address(address->get_ref<const std::string&>());
  if (!checked.error.empty()) {
    request.error = std::move(checked.error);
    return request;
  }
  std::optional<std::string> pin = pin_member(object, request.error);
  if (!pin) return request;
  request.target = RelayTarget{.base = std::move(checked.address), .pin = std::move(*pin)};
  return request;
}

}  // namespace

RelayAddressCheck check_relay_address(std::string_view text) {
  text = trimmed(text);
  const auto fail = [](std::string why) { return RelayAddressCheck{{}, "中继地址" + why}; };
  if (text.empty()) return fail("不能为空");
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || lower(text.substr(0, scheme_end)) != "wss")
    return fail("必须以 wss:// 开头");
  const std::string_view rest = text.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  const auto end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  std::string_view after = rest.substr(end);
  if (after.starts_with("/")) after.remove_prefix(1);
  if (!after.empty()) {
    if (after.front() == '?') return fail("不能带查询参数（?）");
    if (after.front() == '#') return fail("不能带 # 片段");
    return fail("不能带路径，只能是 wss://主机:端口");
  }
  if (authority.find('@') != std::string_view::npos) return fail("不能带用户名");
  const wire::HostPortResult place = wire::read_host_port(authority, 443);
  if (!place.host_port) return fail(host_port_problem(place.error));
  return {address_of(*place.host_port), {}};
}

ClientInvite read_client_invite(std::string_view text) {
  wire::InviteResult read = wire::read_invite(text);
  // Token and grant are passed on as the invite holds them; on failure only error is set.
  if (!read.invite) return {.relay = {}, .token = {}, .grant = {}, .error = invite_problem(read.error)};
  const wire::HostPort place{.host = read.invite->host, .port = read.invite->port, .bracketed = false};
  return {.relay = {.base = address_of(place), .pin = std::move(read.invite->pin)},
          .token = std::move(read.invite->token),
          .grant = std::move(read.invite->grant),
          .error = {}};
}

SetRelayRequest parse_set_relay_body(std::string_view body) {
  // Exceptions are off, so invalid JSON yields a discarded value that fails is_object.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return {.target = {}, .token = std::nullopt, .error = "请求内容无法解析"};
  const auto invite = value.find("invite");
  // With no "invite" key the body is read as address and pin, and token stays nullopt.
  if (invite == value.end()) return address_and_pin(value);
  if (!invite->is_string()) return {.target = {}, .token = std::nullopt, .error = "邀请必须是文本"};
  wire::InviteResult read = wire::read_invite(invite->get_ref<const std::string&>());
  if (!read.invite) return {.target = {}, .token = std::nullopt, .error = invite_problem(read.error)};
  // A grant's invite is for client mode; taking it here would put no token
  // in place of the owner's.
  if (read.invite->token.empty())
    return {.target = {}, .token = std::nullopt, .error = "这是分享邀请，请在客户端模式中使用"};
  const wire::HostPort place{.host = read.invite->host, .port = read.invite->port, .bracketed = false};
  return {.target = {.base = address_of(place), .pin = std::move(read.invite->pin)},
          .token = std::move(read.invite->token),
          .error = {}};
}

std::string relay_setting_text(const RelayTarget& target) {
  // An empty pin is written too, as an empty string, which address_and_pin reads back as no pin.
  return nlohmann::json{{"address", target.base}, {"pin", target.pin}}.dump() + "\n";
}

RelaySettingRead read_relay_setting_text(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return {std::nullopt, "不是 JSON 对象"};
  // The file goes through the same checks as a request body.
  SetRelayRequest read = address_and_pin(value);
  if (!read.error.empty()) return {std::nullopt, std::move(read.error)};
  return {std::move(read.target), {}};
}

}  // namespace zorvane
