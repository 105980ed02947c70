#pragma once
// Who may talk to the control server. It listens on loopback only, yet any web
// page the user opens can make the browser send requests to it, and a name
// that resolves to 127.0.0.1 can carry them past the same-origin rule. So:
// only the page's own host names are served at all, and actions are refused
// to requests that a browser marks as coming from another site.

#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

// The request headers the guard looks at; a header that was not sent is nullopt.
struct RequestOrigin {
  std::string_view host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> sec_fetch_site;
};

// True for Host "127.0.0.1:8765" or "localhost:8765".
bool host_allowed(std::string_view host);

// True when the request carries no sign of another site: no Origin or one of
// our own two, and no Sec-Fetch-Site or "same-origin" / "none". Tools such as
// curl send neither header and are let through.
bool action_origin_allowed(const RequestOrigin& request);

}  // namespace zorvane
