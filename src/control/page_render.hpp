#pragma once
// The control page, rendered afresh for every request. Pure text work: no I/O,
// no shared state, cannot fail.

#include <string>
#include <string_view>

#include "adb/device_list.hpp"

namespace zorvane {

struct PageInputs {
  std::string token;
  std::string status;
  DeviceList devices;
  std::string log;     // lines joined with "\n"
  std::string result;  // what the last action did; empty shows nothing
};

// Replaces & < > " ' with character references, so that no inserted value can
// end an attribute or an element or start markup of its own.
std::string escape_html(std::string_view text);

// One row per device, with its serial and model.
std::string render_device_rows(const DeviceList& devices);

// The markup with the style sheet, the script and the escaped inputs in their
// slots.
std::string render_page(const PageInputs& inputs);

}  // namespace zorvane
