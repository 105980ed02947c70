#pragma once
// The files of src/control/page/, compiled in at build time (cmake/EmbedText.cmake).

#include <string_view>

namespace zorvane::page_text {

extern const std::string_view page_html;   // markup with {{name}} slots
extern const std::string_view style_css;   // goes into {{style}}
extern const std::string_view script_js;   // goes into {{script}}

}  // namespace zorvane::page_text
