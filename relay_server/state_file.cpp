/*
 * Turns the port table and grants into JSON text and back, storing only hex SHA-256 digests of
 * tokens and grant codes. parse_state checks each member and stops at the first bad entry,
 * returning no table at all, so a damaged file is never half loaded. load_state adds reading the
 * file and naming the path, and save_state hands the text to replace_file.
 */
#include "relay_server/state_file.hpp"

#include <nlohmann/json.hpp>

#include "relay_server/file_io.hpp"

namespace zorvane::relay_server {

constexpr int STATE_VERSION = 1;

// Default nlohmann::json objects keep their keys sorted, so members come out alphabetically
// whatever order is written here; dump(1) indents by one space, and a newline ends the text.
std::string state_text(const PortTable& table, const Grants& grants) {
  nlohmann::json ports = nlohmann::json::array();
  for (const PortEntry& entry : table.entries())
    ports.push_back({{"deviceId", entry.key.device_id},
                     {"lastSeen", entry.last_seen},
                     {"port", entry.port},
                     {"tokenSha256", digest_hex(entry.key.token)}});
  nlohmann::json state{{"ports", ports}, {"version", STATE_VERSION}};
  const std::vector<Grant> all = grants.all();
  if (!all.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const Grant& grant : all)
      list.push_back({{"codeSha256", digest_hex(grant.code)},
                      {"deviceId", grant.key.device_id},
                      {"tokenSha256", digest_hex(grant.key.token)},
                      {"made", grant.made},
                      {"expires", grant.expires},
                      {"lastUse", grant.last_use},
                      {"lastAddress", grant.last_address},
                      {"state", grant_state_name(grant.state)},
                      {"ended", grant.ended}});
    state["grants"] = std::move(list);
  }
  return state.dump(1) + "\n";
}

namespace {

StateRead damaged(std::string why) { return {std::nullopt, {ErrorKind::plain, std::move(why)}}; }

}  // namespace

StateRead parse_state(std::string_view text, std::int64_t now) {
  // Parsing without exceptions gives a discarded value on malformed text; that value is not an
  // object, so it reports "not a JSON object".
  const auto state = nlohmann::json::parse(text, nullptr, false);
  if (!state.is_object()) return damaged("not a JSON object");
  const auto version = state.find("version");
  if (version == state.end() || *version != STATE_VERSION) return damaged("unknown version");
  const auto ports = state.find("ports");
  if (ports == state.end() || !ports->is_array()) return damaged("no \"ports\" list");
  PortTable table;
  for (std::size_t i = 0; i < ports->size(); ++i) {
    const nlohmann::json& item = (*ports)[i];
    // Entries are counted from 1 in messages, so the first item in the list reads as "entry 1".
    const auto bad = [&](const char* why) { return damaged("entry " + std::to_string(i + 1) + ": " + why); };
    if (!item.is_object()) return bad("not an object");
    const auto device = item.find("deviceId");
    const auto port = item.find("port");
    const auto token = item.find("tokenSha256");
    const auto seen = item.find("lastSeen");
    if (device == item.end() || !device->is_string() || device->get_ref<const std::string&>().empty())
      return bad("no deviceId");
    // A negative port fails this unsigned check; one such as 70000 passes it and is refused below.
    if (port == item.end() || !port->is_number_unsigned()) return bad("no port");
    if (token == item.end() || !token->is_string()) return bad("no tokenSha256");
    const auto digest = digest_from_hex(token->get<std::string>());
    if (!digest) return bad("tokenSha256 is not 64 lower-case hex digits");
    // Files from before last-seen times count their devices as seen now, so
    // that an upgrade releases nobody's port.
    if (seen != item.end() && !seen->is_number_integer()) return bad("lastSeen is not a number");
    const std::int64_t last_seen = seen == item.end() ? now : seen->get<std::int64_t>();
    const auto number = port->get<std::uint64_t>();
    // insert refuses a port or device key already in the table, so a duplicate in the file rejects
    // the whole file, not just that entry.
    if (number > 65535 ||
        !table.insert({{*digest, device->get<std::string>()}, static_cast<std::uint16_t>(number), last_seen}))
      return bad("port out of range, or a port or device listed twice");
  }
  // The table is stored in read before grants are parsed, yet a bad grant still returns damaged,
  // which drops the table too.
  StateRead read{std::move(table)};
  if (const auto grants = state.find("grants"); grants != state.end()) {
    if (!grants->is_array()) return damaged("\"grants\" is not a list");
    for (std::size_t i = 0; i < grants->size(); ++i) {
      const nlohmann::json& item = (*grants)[i];
      const auto bad = [&](const char* why) { return damaged("grant " + std::to_string(i + 1) + ": " + why); };
      if (!item.is_object()) return bad("not an object");
      const auto text = [&item](const char* name) -> std::optional<std::string> {
        const auto it = item.find(name);
        if (it == item.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      const auto number = [&item](const char* name) -> std::optional<std::int64_t> {
        const auto it = item.find(name);
        // A missing time counts as 0, but a present time that is not an integer makes the grant
        // bad.
        if (it == item.end()) return std::int64_t{0};
        if (!it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
      };
      const auto code = digest_from_hex(text("codeSha256").value_or(""));
      const auto token = digest_from_hex(text("tokenSha256").value_or(""));
      const auto device = text("deviceId");
      if (!code || !token) return bad("codeSha256 or tokenSha256 is not 64 lower-case hex digits");
      if (!device || device->empty()) return bad("no deviceId");
      const auto made = number("made"), expires = number("expires"), last_use = number("lastUse"),
                 ended = number("ended");
      if (!made || !expires || !last_use || !ended) return bad("a time is not a number");
      // A missing or non-string state reads as empty and is refused as unknown; only "live",
      // "revoked" and "expired" are accepted.
      const std::string state_name = text("state").value_or("");
      GrantState grant_state = GrantState::live;
      if (state_name == "revoked")
        grant_state = GrantState::revoked;
      else if (state_name == "expired")
        grant_state = GrantState::expired;
      else if (state_name != "live")
        return bad("unknown state");
      const Grant grant{.code = *code, .key = {*token, *device}, .made = *made, .expires = *expires,
                        .last_use = *last_use, .last_address = text("lastAddress").value_or(""),
                        .state = grant_state, .ended = *ended};
      // A false return from insert is reported as a duplicate and discards everything read so far.
      if (!read.grants.insert(grant)) return bad("listed twice");
    }
  }
  return read;
}

StateRead load_state(const std::string& path, std::int64_t now) {
  const FileText file = read_whole_file(path);
  // A missing file is not an error: it reads as an empty table with no grants.
  if (file.missing) return {PortTable{}};
  if (file.error) return damaged("cannot read state file " + path + ": " + file.error.detail);
  StateRead read = parse_state(file.text, now);
  // Only parse failures get the path and the note added here; read failures above already name the
  // path.
  if (!read.table) read.error.detail = "state file " + path + " is damaged (" + read.error.detail + "); it is left as it is";
  return read;
}

Error save_state(const std::string& path, const PortTable& table, const Grants& grants) {
  return replace_file(path, state_text(table, grants));
}

}  // namespace zorvane::relay_server
