#pragma once
// The devices that adb reports as ready: `adb devices -l` once, or each
// listing that `adb track-devices -l` prints.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// Parses device lines with no header (one listing of `adb track-devices -l`):
// lines whose second word is not "device" are skipped, "model:X" gives the
// model, "ADB Device" otherwise. Invalid UTF-8 becomes U+FFFD.
DeviceList parse_device_lines(std::string_view lines);

// Parses the output of `adb devices -l`: its first line (the header) is
// dropped, the rest read as parse_device_lines does.
DeviceList parse_device_list(std::string_view adb_stdout);

// An adb that must first start its own server answered in 30 to 50 ms on our
// test machine (busy, but with no USB bus to scan), and a server that scans
// real devices takes longer; 5 s leaves room for that. One whose server
// accepts and never answers would hang for ever without a limit.
inline constexpr std::chrono::seconds LISTING_TIME_LIMIT{5};

struct DeviceListing {
  DeviceList devices;        // empty when adb cannot be run or took too long
  bool timed_out = false;    // adb was killed when its time was up
  bool adb_missing = false;  // there is no adb program on PATH to run
};

// Runs `adb devices -l` from PATH on the current executor, killing it after
// `time_limit`.
boost::asio::awaitable<DeviceListing> list_devices(std::chrono::steady_clock::duration time_limit = LISTING_TIME_LIMIT);

}  // namespace zorvane
