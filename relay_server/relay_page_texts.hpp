#pragma once
// The files of relay/page/, compiled in at build time (cmake/EmbedText.cmake).

#include <string_view>

namespace zorvane::relay_server::relay_page_text {

extern const std::string_view device_page_html;  // markup with a {{result}} slot

}  // namespace zorvane::relay_server::relay_page_text
