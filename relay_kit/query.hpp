#pragma once
// The parts of a request target that a relay decides on. No I/O here.

#include <map>
#include <string>
#include <string_view>

namespace zorvane::kit {

// The path: everything before '?'.
std::string_view target_path(std::string_view target);

// Decoded query parameters of a request target ("/?a=b&c=d"). A later
// duplicate wins; '+' stays a plus (our clients write a space as %20), and a
// '%' not followed by two hex digits stays as it is.
std::map<std::string, std::string> parse_query(std::string_view target);

}  // namespace zorvane::kit
