#pragma once
// The devices that `adb devices -l` reports as ready.

#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

struct Device {
  std::string serial;
  std::string model;  // "ADB Device" when the listing names none
  bool operator==(const Device&) const = default;
};

using DeviceList = std::vector<Device>;

// Parses the long listing: the first line is dropped, lines whose second word is
// not "device" are skipped, "model:X" gives the model, "ADB Device" otherwise.
// Invalid UTF-8 becomes U+FFFD.
DeviceList parse_device_list(std::string_view adb_stdout);

// Runs `adb devices -l` from PATH; an empty list when adb cannot be run.
DeviceList list_devices();

}  // namespace zorvane
