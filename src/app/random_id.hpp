#pragma once
// Names nobody can guess: lower-case hex of random bytes from the kernel.

#include <cstddef>
#include <string>

namespace zorvane {

// `bytes` random bytes as 2 * `bytes` hex digits.
std::string random_hex(std::size_t bytes);

}  // namespace zorvane
