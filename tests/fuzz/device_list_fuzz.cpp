// Any adb output gives records with a non-empty serial free of white space, a
// model that is valid UTF-8, and never more records than lines.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "app/utf8.hpp"
#include "fuzz_check.hpp"
#include "adb/device_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zorvane::DeviceList devices = zorvane::parse_device_list(text);
  FUZZ_CHECK(devices.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  for (const auto& d : devices) {
    FUZZ_CHECK(!d.serial.empty());
    FUZZ_CHECK(zorvane::is_valid_utf8(d.serial) && zorvane::is_valid_utf8(d.model));
    FUZZ_CHECK(zorvane::split_unicode_words(d.serial).size() == 1);
  }
  return 0;
}
