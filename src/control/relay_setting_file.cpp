/*
 * Finds the per-user relay settings path from the environment, loads the file through
 * read_relay_setting_text, and saves it with replace_file after making any missing folders. An
 * empty path means no usable folder: loading then gives nothing, and saving refuses.
 */
#include "control/relay_setting_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/file_io.hpp"
#include "control/relay_setting.hpp"

namespace zorvane {
namespace {

std::string absolute_from(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset variable, or a relative one, counts as absent.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// Each missing folder on the way, private to the user.
std::string make_folders(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (folder.empty() || std::filesystem::is_directory(folder, ignored)) return {};
  // Folders are made from the outermost missing one inward. EEXIST is accepted, so a folder made
  // meanwhile by someone else is no failure.
  if (const std::string failed = make_folders(folder.parent_path()); !failed.empty()) return failed;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder.string() + ": " + std::strerror(errno);
  return {};
}

}  // namespace

std::string relay_setting_path() {
  std::string config = absolute_from("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = absolute_from("HOME");
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/zorvane/relay.json";
}

RelaySettingLoad load_relay_setting(const std::string& path) {
  if (path.empty()) return {};
  const FileText file = read_whole_file(path);
  // A missing file is no problem: no target and an empty problem text.
  if (file.missing) return {};
  if (!file.ok) return {std::nullopt, file.error};
  RelaySettingRead read = read_relay_setting_text(file.text);
  return {std::move(read.target), std::move(read.error)};
}

std::string save_relay_setting(const std::string& path, const RelayTarget& target) {
  if (path.empty()) return "没有 HOME 或 XDG_CONFIG_HOME 目录";
  if (const std::string failed = make_folders(std::filesystem::path(path).parent_path()); !failed.empty())
    return failed;
  return replace_file(path, relay_setting_text(target));
}

}  // namespace zorvane
