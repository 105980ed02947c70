#pragma once
// Small text helpers the wire formats share.

#include <string>
#include <string_view>

namespace zorvane::wire {

// Four lower-case hex digits of `value` (which must fit in 16 bits), as adb
// host framing writes lengths.
std::string hex4(std::size_t value);

}  // namespace zorvane::wire
