#pragma once
// The relay's device page: a form that posts a token, and the devices of that
// token with their remote ports. No I/O here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::relay_server {

struct PageDevice {
  std::string device_id;
  std::uint16_t port = 0;
  bool online = false;  // registered right now
};

// What the page shows under its form.
enum class PageResult { form_only, devices, refused };

std::string render_device_page(PageResult result, const std::vector<PageDevice>& devices = {});

// The headers every answer of the page carries: nothing of it may be framed,
// sniffed, cached, scripted or sent on as a referrer.
std::vector<std::pair<std::string, std::string>> device_page_headers();

// The `token` field of a form body (application/x-www-form-urlencoded).
std::optional<std::string> form_token(std::string_view body);

}  // namespace zorvane::relay_server
