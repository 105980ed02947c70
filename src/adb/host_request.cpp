#include "adb/host_request.hpp"

#include <cstdio>

namespace zorvane {

std::string frame_host_request(std::string_view request) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", request.size() & 0xFFFF);
  std::string framed(length, 4);
  framed += request;
  return framed;
}

std::string frame_failure(std::string_view message) { return "FAIL" + frame_host_request(message); }

}  // namespace zorvane
