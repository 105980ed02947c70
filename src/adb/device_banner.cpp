/*
 * Builds the banner a device announces in its CNXN from getprop output and a features list.
 * parse_getprop and split_features turn the tool's text into a property map and a feature vector.
 * device_banner then writes three product properties and keeps only the features found in CARRIED,
 * in the order the device gave them.
 */
#include "adb/device_banner.hpp"

#include <algorithm>
#include <array>

namespace zorvane {
namespace {

// Features that only say which services (or which forms of them) the device
// understands: a stream of such a service passes through unchanged.
constexpr std::array<std::string_view, 20> CARRIED = {
    "shell_v2",        "cmd",           "stat_v2",          "ls_v2",
    "fixed_push_mkdir", "apex",         "abb",              "abb_exec",
    "fixed_push_symlink_timestamp",     "remount_shell",    "track_app",
    "sendrecv_v2",     "sendrecv_v2_brotli",                "sendrecv_v2_lz4",
    "sendrecv_v2_zstd", "sendrecv_v2_dry_run_send",         "push_sync",
    "openscreen_mdns", "devraw",        "app_info",
};

// Strips any run of trailing CR and LF, so CRLF and LF lines read alike.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::map<std::string, std::string> parse_getprop(std::string_view output) {
  std::map<std::string, std::string> properties;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = trim_line_end(output.substr(0, end));
    // A last line without a newline is still read: end is npos and the whole rest is taken.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // "[key]: [value]": the key holds no ']', the value runs to the last ']'.
    if (!line.starts_with('[') || !line.ends_with(']')) continue;
    const std::size_t key_end = line.find("]: [");
    if (key_end == std::string_view::npos) continue;
    // The key runs up to the first "]: [", and the value is everything after it except the final
    // ']': "[a]: [x]: [y]" gives key "a" and value "x]: [y". When a key repeats, the later line
    // wins.
    properties[std::string(line.substr(1, key_end - 1))] =
        std::string(line.substr(key_end + 4, line.size() - key_end - 5));
  }
  return properties;
}

std::vector<std::string> split_features(std::string_view list) {
  std::vector<std::string> features;
  list = trim_line_end(list);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view feature = list.substr(0, comma);
    // Empty items from doubled or trailing commas are skipped: "a,,b," gives a and b.
    if (!feature.empty()) features.emplace_back(feature);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return features;
}

std::string device_banner(const std::map<std::string, std::string>& properties,
                          const std::vector<std::string>& features) {
  const auto property = [&](const std::string& key) {
    const auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
  };
  std::string banner = "device::";
  for (const char* key : {"ro.product.name", "ro.product.model", "ro.product.device"})
    banner += std::string(key) + "=" + property(key) + ";";
  banner += "features=";
  bool first = true;
  for (const std::string& feature : features) {
    // A feature outside CARRIED is dropped, and one the list repeats is written again.
    if (std::find(CARRIED.begin(), CARRIED.end(), feature) == CARRIED.end()) continue;
    if (!first) banner += ",";
    banner += feature;
    first = false;
  }
  return banner;
}

}  // namespace zorvane
