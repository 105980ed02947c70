/*
 * Reads adb device listings into serial and model pairs, and runs `adb devices -l` under a time
 * limit to get one. Each line is split into words after invalid UTF-8 is replaced. list_devices
 * sets timed_out, or adb_missing when the tool did not start.
 */
#include "adb/device_list.hpp"

#include "app/child_process_async.hpp"
#include "app/utf8.hpp"

namespace zorvane {

DeviceList parse_device_lines(std::string_view lines) {
  const std::string text = to_valid_utf8(lines);
  const std::string_view all = text;
  DeviceList devices;
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto words = split_unicode_words(line);
    // Only the state "device" counts, so "offline" and "unauthorized" lines are skipped. For
    // example, "abc device product:p model:M1" gives serial abc and model M1.
    if (words.size() < 2 || words[1] != "device") continue;
    std::string model = "ADB Device";
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (words[i].starts_with("model:")) {
        // The first model: word wins.
        model = words[i].substr(6);
        break;
      }
    }
    devices.push_back({std::string(words[0]), std::move(model)});
  }
  return devices;
}

DeviceList parse_device_list(std::string_view adb_stdout) {
  const std::size_t header_end = adb_stdout.find('\n');
  if (header_end == std::string_view::npos) return {};
  return parse_device_lines(adb_stdout.substr(header_end + 1));
}

boost::asio::awaitable<DeviceListing> list_devices(std::chrono::steady_clock::duration time_limit) {
  const std::vector<std::string> args = {"devices", "-l"};
  const ChildOutput out = co_await run_program_async("adb", args, time_limit);
  DeviceListing listing;
  listing.timed_out = out.timed_out;
  if (out.ran) listing.devices = parse_device_list(out.stdout_text);
  else if (!out.timed_out) listing.adb_missing = find_on_path("adb").empty();
  co_return listing;
}

}  // namespace zorvane
