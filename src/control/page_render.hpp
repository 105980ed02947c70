#pragma once
// The control page, rendered afresh for every request. Pure text work: no I/O,
// no shared state, cannot fail.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adb/device_list.hpp"
#include "html/html_escape.hpp"
#include "remote/remote_device_view.hpp"  // every value goes into the page through escape_html
#include "wire/grant_messages.hpp"

namespace zorvane {

struct PageInputs {
  std::string token;
  std::string status;
  DeviceList devices;
  std::string log;     // lines joined with "\n"
  std::string result;  // what the last action did; empty shows nothing
  std::string relay_address{};  // the relay both modes use
  std::string relay_pin{};      // its pin, when one is set
  // Server mode: the devices that can be shared by grant now, and the live
  // grants of each as the relay last listed them.
  std::vector<std::string> grantable{};
  std::map<std::string, std::vector<wire::GrantInfo>> grants{};
  // Client mode: each remote device it reaches, with its state.
  std::vector<RemoteDeviceView> remote_devices{};
};

// One row per remote device: its number, serial, address in the own adb,
// state and "断开".
std::string render_remote_rows(const std::vector<RemoteDeviceView>& devices);

// One row per device, with its serial and model; a device in `grantable`
// gets "分享" with a lifetime, and each of its `grants` a line with "撤销".
std::string render_device_rows(const DeviceList& devices, const std::vector<std::string>& grantable = {},
                               const std::map<std::string, std::vector<wire::GrantInfo>>& grants = {});

// The markup with the style sheet, the script and the escaped inputs in their
// slots.
std::string render_page(const PageInputs& inputs);

}  // namespace zorvane
