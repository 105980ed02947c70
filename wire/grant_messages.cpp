/*
 * Writes and parses the JSON grant messages. The device host builds grant-make and grant-revoke
 * requests and reads grant-answer and grants news; the relay reads requests with
 * parse_grant_request and replies with grant_answer_message and grants_message. Parsing never
 * throws: text that is not JSON, or whose type is not one of these, comes back as an empty read. A
 * request that has a grant type but is malformed still keeps its request number, so the relay can
 * send an error answer for it.
 */
#include "wire/grant_messages.hpp"

#include <nlohmann/json.hpp>

#include "wire/relay_protocol.hpp"

namespace zorvane::wire {
namespace {

constexpr std::string_view GRANT_MAKE = "grant-make";
constexpr std::string_view GRANT_REVOKE = "grant-revoke";
constexpr std::string_view GRANT_ANSWER = "grant-answer";
constexpr std::string_view GRANTS = "grants";

std::string dump(const nlohmann::json& value) {
  // The replace handler writes invalid UTF-8 as U+FFFD instead of letting dump throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view type_of(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return {};
  // The returned view points into `value` and stays valid only while that JSON value lives.
  return type->get_ref<const std::string&>();
}

nlohmann::json info_json(const GrantInfo& grant) {
  return {{"id", grant.id}, {"expires", grant.expires}, {"lastUse", grant.last_use},
          {"lastAddress", grant.last_address}};
}

// Only a string id is required. A missing or wrongly typed expires, lastUse or lastAddress is left
// as 0 or empty, and a lastUse of 0 reads as never used.
std::optional<GrantInfo> info_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  GrantInfo info;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  info.id = *id;
  if (const auto t = value.find("expires"); t != value.end() && t->is_number_integer()) info.expires = *t;
  if (const auto t = value.find("lastUse"); t != value.end() && t->is_number_integer()) info.last_use = *t;
  if (const auto a = value.find("lastAddress"); a != value.end() && a->is_string()) info.last_address = *a;
  return info;
}

bool short_id(const std::string& id) {
  if (id.size() != 8) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string adb_client_grant_url(std::string_view base, std::string_view code) {
  std::string url(base);
  url += "/?role=";
  url += ROLE_CLIENT;
  url += "&grant=";
  url += url_encode(code);
  return url;
}

std::string grant_make_message(std::uint64_t request, std::int64_t seconds) {
  return dump({{"type", GRANT_MAKE}, {"request", request}, {"seconds", seconds}});
}

std::string grant_revoke_message(std::uint64_t request, std::string_view id) {
  return dump({{"type", GRANT_REVOKE}, {"request", request}, {"id", std::string(id)}});
}

GrantRequestRead parse_grant_request(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value whose type_of is empty, so the
  // read returns with is_grant false.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const std::string_view type = type_of(value);
  GrantRequestRead read;
  if (type != GRANT_MAKE && type != GRANT_REVOKE) return read;
  read.is_grant = true;
  const auto request = value.find("request");
  // is_number_unsigned refuses negative and fractional numbers, so -1 or 1.5 leaves request_number
  // at 0 in the error read.
  if (request == value.end() || !request->is_number_unsigned()) {
    read.error = "no request number";
    return read;
  }
  read.request_number = request->get<std::uint64_t>();
  GrantRequest made{.request = read.request_number};
  if (type == GRANT_MAKE) {
    const auto seconds = value.find("seconds");
    // seconds must be an integer from 1 to GRANT_SECONDS_MOST (604800, seven days); 0, negative or
    // fractional values get the error.
    if (seconds == value.end() || !seconds->is_number_integer() || seconds->get<std::int64_t>() < 1 ||
        seconds->get<std::int64_t>() > GRANT_SECONDS_MOST) {
      read.error = "seconds must be a whole number from 1 to " + std::to_string(GRANT_SECONDS_MOST);
      return read;
    }
    made.kind = GrantRequest::Kind::make;
    made.seconds = seconds->get<std::int64_t>();
  } else {
    const auto id = value.find("id");
    // A revoke id must be exactly 8 lower-case hex digits: "ab12cd34" passes, while "AB12CD34" is
    // refused.
    if (id == value.end() || !id->is_string() || !short_id(id->get<std::string>())) {
      read.error = "id must be 8 lower-case hex digits";
      return read;
    }
    made.kind = GrantRequest::Kind::revoke;
    made.id = *id;
  }
  read.request = std::move(made);
  return read;
}

std::string grant_answer_message(const GrantAnswer& answer) {
  nlohmann::json value = {{"type", GRANT_ANSWER}, {"request", answer.request}};
  // An error answer carries nothing but type, request and error. A success carries the id, and
  // adds code and expires only when a code is set, so a revoke answer is just type, request and
  // id.
  if (!answer.error.empty()) {
    value["error"] = answer.error;
  } else {
    value["id"] = answer.grant.id;
    if (!answer.code.empty()) {
      value["code"] = answer.code;
      value["expires"] = answer.grant.expires;
    }
  }
  return dump(value);
}

std::string grants_message(const std::vector<GrantInfo>& grants) {
  nlohmann::json list = nlohmann::json::array();
  for (const GrantInfo& grant : grants) list.push_back(info_json(grant));
  return dump({{"type", GRANTS}, {"grants", list}});
}

GrantNews parse_grant_news(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const std::string_view type = type_of(value);
  GrantNews news;
  if (type == GRANT_ANSWER) {
    const auto request = value.find("request");
    if (request == value.end() || !request->is_number_unsigned()) return news;
    GrantAnswer answer{.request = request->get<std::uint64_t>()};
    // Any error member counts as a refusal. A non-string or empty one is replaced by a fixed text,
    // so on this path answer.error is never empty.
    if (const auto error = value.find("error"); error != value.end()) {
      answer.error = error->is_string() ? error->get<std::string>() : "the relay refused";
      if (answer.error.empty()) answer.error = "the relay refused";
    } else {
      const auto info = info_of(value);
      // A success without a string id is dropped entirely, and news stays empty.
      if (!info) return news;
      answer.grant = *info;
      if (const auto code = value.find("code"); code != value.end() && code->is_string()) answer.code = *code;
    }
    news.answer = std::move(answer);
  } else if (type == GRANTS) {
    const auto list = value.find("grants");
    if (list == value.end() || !list->is_array()) return news;
    std::vector<GrantInfo> grants;
    // List entries without a string id are skipped rather than failing the whole list.
    for (const auto& item : *list)
      if (auto info = info_of(item)) grants.push_back(std::move(*info));
    news.grants = std::move(grants);
  }
  return news;
}

}  // namespace zorvane::wire
