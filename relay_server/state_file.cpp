#include "relay_server/state_file.hpp"

#include <nlohmann/json.hpp>

#include "relay_server/file_io.hpp"

namespace zorvane::relay_server {

constexpr int STATE_VERSION = 1;

std::string state_text(const PortTable& table) {
  nlohmann::json ports = nlohmann::json::array();
  for (const PortEntry& entry : table.entries())
    ports.push_back({{"deviceId", entry.key.device_id},
                     {"lastSeen", entry.last_seen},
                     {"port", entry.port},
                     {"tokenSha256", digest_hex(entry.key.token)}});
  return nlohmann::json{{"ports", ports}, {"version", STATE_VERSION}}.dump(1) + "\n";
}

namespace {

StateRead damaged(std::string why) { return {std::nullopt, {ErrorKind::plain, std::move(why)}}; }

}  // namespace

StateRead parse_state(std::string_view text, std::int64_t now) {
  const auto state = nlohmann::json::parse(text, nullptr, false);
  if (!state.is_object()) return damaged("not a JSON object");
  const auto version = state.find("version");
  if (version == state.end() || *version != STATE_VERSION) return damaged("unknown version");
  const auto ports = state.find("ports");
  if (ports == state.end() || !ports->is_array()) return damaged("no \"ports\" list");
  PortTable table;
  for (std::size_t i = 0; i < ports->size(); ++i) {
    const nlohmann::json& item = (*ports)[i];
    const auto bad = [&](const char* why) { return damaged("entry " + std::to_string(i + 1) + ": " + why); };
    if (!item.is_object()) return bad("not an object");
    const auto device = item.find("deviceId");
    const auto port = item.find("port");
    const auto token = item.find("tokenSha256");
    const auto seen = item.find("lastSeen");
    if (device == item.end() || !device->is_string() || device->get_ref<const std::string&>().empty())
      return bad("no deviceId");
    if (port == item.end() || !port->is_number_unsigned()) return bad("no port");
    if (token == item.end() || !token->is_string()) return bad("no tokenSha256");
    const auto digest = digest_from_hex(token->get<std::string>());
    if (!digest) return bad("tokenSha256 is not 64 lower-case hex digits");
    // Files from before last-seen times count their devices as seen now, so
    // that an upgrade releases nobody's port.
    if (seen != item.end() && !seen->is_number_integer()) return bad("lastSeen is not a number");
    const std::int64_t last_seen = seen == item.end() ? now : seen->get<std::int64_t>();
    const auto number = port->get<std::uint64_t>();
    if (number > 65535 ||
        !table.insert({{*digest, device->get<std::string>()}, static_cast<std::uint16_t>(number), last_seen}))
      return bad("port out of range, or a port or device listed twice");
  }
  return {std::move(table)};
}

StateRead load_state(const std::string& path, std::int64_t now) {
  const FileText file = read_whole_file(path);
  if (file.missing) return {PortTable{}};
  if (file.error) return damaged("cannot read state file " + path + ": " + file.error.detail);
  StateRead read = parse_state(file.text, now);
  if (!read.table) read.error.detail = "state file " + path + " is damaged (" + read.error.detail + "); it is left as it is";
  return read;
}

Error save_state(const std::string& path, const PortTable& table) {
  return replace_file(path, state_text(table));
}

}  // namespace zorvane::relay_server
