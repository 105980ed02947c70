/*
 * Masks to 16 bits so snprintf always writes exactly four hex digits.
 */
#include "wire/wire_text.hpp"

#include <cstdio>

namespace zorvane::wire {

std::string hex4(std::size_t value) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zx", value & 0xffff);
  return digits;
}

}  // namespace zorvane::wire
