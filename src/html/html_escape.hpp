#pragma once
// The one HTML escaper of the project: text from outside (serials, models,
// tokens, log lines) goes into markup only through it. The control page and
// both relays' device pages use it; it has no other dependency, so the relays
// link it without linking the app.

#include <string>
#include <string_view>

namespace zorvane {

// Escapes the five characters that can end an element's text or an attribute
// value in either quote: & < > " '.
std::string escape_html(std::string_view text);

}  // namespace zorvane
