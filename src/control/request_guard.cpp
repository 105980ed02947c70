/*
 * Compares the Host, Origin and Sec-Fetch-Site headers against fixed values for loopback port
 * 8765.
 */
#include "control/request_guard.hpp"

namespace zorvane {

bool host_allowed(std::string_view host) { return host == "127.0.0.1:8765" || host == "localhost:8765"; }

bool action_origin_allowed(const RequestOrigin& request) {
  // An absent header passes; a present one must match one of the listed values exactly.
  if (request.origin && *request.origin != "http://127.0.0.1:8765" && *request.origin != "http://localhost:8765")
    return false;
  if (request.sec_fetch_site && *request.sec_fetch_site != "same-origin" && *request.sec_fetch_site != "none")
    return false;
  return true;
}

}  // namespace zorvane
