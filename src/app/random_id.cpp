#include "app/random_id.hpp"

#include <sys/random.h>

#include <vector>

namespace zorvane {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    // getrandom only fails before the pool is ready at boot, or on EINTR.
    if (n < 0) continue;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : raw) {
    hex += DIGITS[b >> 4];
    hex += DIGITS[b & 0xf];
  }
  return hex;
}

}  // namespace zorvane
