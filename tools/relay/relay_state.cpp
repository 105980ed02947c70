// Event lines, query decoding, the device record and the device page.

#include <cstdio>

#include <chrono>

#include "relay.hpp"

namespace zorvane::relay {

void emit(const nlohmann::json& event) {
  // When it happened, in milliseconds on the monotonic clock (the same clock
  // in every process of the machine): tests measure pauses between
  // connections from the relay's side, where no delay of the program's own
  // reporting can shorten them.
  nlohmann::json stamped = event;
  stamped["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Texts from peers may hold invalid UTF-8; the line must still be JSON.
  const std::string line = stamped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a '%' not followed by two hex digits stays as it is, and
// '+' stays a plus (the program encodes a space as %20).
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::map<std::string, std::string> parse_query(std::string_view target) {
  std::map<std::string, std::string> params;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = percent_decode(pair.substr(0, eq));
    params[name] = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1));
  }
  return params;
}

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

void Registry::connection_ended(std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  for (auto& [id, device] : devices_)
    if (device.connection_id == connection_id) device.online = false;
}

std::vector<Device> Registry::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<Device> list;
  for (const auto& [id, device] : devices_) list.push_back(device);
  return list;
}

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
      page += "<tr><td class=\"device\">" + html_escape(device.device_id) + "</td><td class=\"model\">" +
              html_escape(device.model) + "</td><td class=\"port\">" +
              std::to_string(device.remote_port) + "</td><td class=\"state\">" +
              (device.online ? "online" : "offline") + "</td></tr>\n";
    }
    page += "</table>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace zorvane::relay
