// The device record and the device page.

#include "dev_relay/dev_relay.hpp"

#include "html/html_escape.hpp"

namespace zorvane::dev_relay {

// Only a device id seen for the first time gets a record and a port; a returning id keeps its port
// and gets only its model, connection and online state updated. So the first new id gets
// next_port_, the next one gets next_port_ + 1, and re-registering the first returns its old port.
std::uint16_t Registry::register_device(const std::string& device_id, const std::string& model,
                                        std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  auto [it, added] = devices_.try_emplace(device_id);
  Device& device = it->second;
  if (added) {
    device.device_id = device_id;
    // Past the last port the numbering starts over at the top; a development
    // relay never sees that many devices.
    device.remote_port = static_cast<std::uint16_t>(next_port_ <= 65535 ? next_port_++ : 65535);
  }
  device.model = model;
  device.connection_id = connection_id;
  device.online = true;
  return device.remote_port;
}

// Matching devices only go offline; their records and ports stay, so the same id registering again
// gets its old port back.
void Registry::connection_ended(std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  for (auto& [id, device] : devices_)
    if (device.connection_id == connection_id) device.online = false;
}

// The page is built from these copies, so rendering never holds the mutex.
std::vector<Device> Registry::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<Device> list;
  for (const auto& [id, device] : devices_) list.push_back(device);
  return list;
}

// Ids and models are escaped because the devices supply them. An empty list gives a paragraph
// instead of an empty table.
std::string render_device_page(const std::vector<Device>& devices) {
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
      "<title>Development relay</title></head>\n<body>\n<h1>Registered devices</h1>\n";
  if (devices.empty()) {
    page += "<p id=\"none\">No device has registered yet.</p>\n";
  } else {
    page +=
        "<table id=\"devices\">\n<tr><th>Device</th><th>Model</th><th>Remote port</th>"
        "<th>State</th></tr>\n";
    for (const Device& device : devices) {
      page += "<tr><td class=\"device\">" + escape_html(device.device_id) + "</td><td class=\"model\">" +
              escape_html(device.model) + "</td><td class=\"port\">" +
              std::to_string(device.remote_port) + "</td><td class=\"state\">" +
              (device.online ? "online" : "offline") + "</td></tr>\n";
    }
    page += "</table>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace zorvane::dev_relay
