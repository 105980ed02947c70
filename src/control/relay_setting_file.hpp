#pragma once
// The relay setting on disk, per user: $XDG_CONFIG_HOME/zorvane/relay.json
// ($HOME/.config when XDG_CONFIG_HOME is unset or not absolute), mode 0600,
// written to a temporary file and renamed, so that it is whole or absent.
// Only the address and the pin are kept: tokens and invites never are.

#include <optional>
#include <string>

#include "link/relay_trust.hpp"

namespace zorvane {

// Empty when neither variable gives an absolute folder.
std::string relay_setting_path();

struct RelaySettingLoad {
  std::optional<RelayTarget> target;  // nothing: no file, or one that could not be used
  std::string problem;                // why the file there could not be used; empty when none is there
};
RelaySettingLoad load_relay_setting(const std::string& path);

// Makes the folders (0700) when missing. Empty, or why the setting could not
// be kept (the old file then stays as it was).
std::string save_relay_setting(const std::string& path, const RelayTarget& target);

}  // namespace zorvane
