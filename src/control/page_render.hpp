#pragma once
// The control page, rendered afresh for every request. Pure text work: no I/O,
// no shared state, cannot fail.

#include <string>
#include <string_view>

#include "adb/device_list.hpp"
#include "html/html_escape.hpp"  // every value goes into the page through escape_html

namespace zorvane {

struct PageInputs {
  std::string token;
  std::string status;
  DeviceList devices;
  std::string log;     // lines joined with "\n"
  std::string result;  // what the last action did; empty shows nothing
  std::string relay_address{};  // the relay both modes use
  std::string relay_pin{};      // its pin, when one is set
};

// One row per device, with its serial and model.
std::string render_device_rows(const DeviceList& devices);

// The markup with the style sheet, the script and the escaped inputs in their
// slots.
std::string render_page(const PageInputs& inputs);

}  // namespace zorvane
