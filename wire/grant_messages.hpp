#pragma once
// Grants: a code that reaches one device of an owner's, for a while, and
// that the owner can take back. The messages that make, revoke and list them
// belong to our carrying extension: a device host sends them on its agent
// connection only to a relay whose register-ack said it carries. No I/O.
//
//   device host -> relay   {"type":"grant-make","request":N,"seconds":S}
//                          {"type":"grant-revoke","request":N,"id":"ab12cd34"}
//   relay -> device host   {"type":"grant-answer","request":N,"id":"...","code":"...","expires":T}
//                          {"type":"grant-answer","request":N,"error":"..."}
//                          {"type":"grants","grants":[{"id":"...","expires":T,"lastUse":T,
//                                                      "lastAddress":"..."}]}
// Times are seconds since the epoch; a lastUse of 0 means never used. The
// relay sends "grants" after each registration and whenever the device's
// list changes (made, used, revoked, expired).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::wire {

// The URL of a client connection that a grant carries: no token, no port.
std::string adb_client_grant_url(std::string_view base, std::string_view code);

// How a relay ends the carried connections of a grant taken back or run out,
// so that the client can say which.
inline constexpr std::uint16_t CLOSE_GRANT_REVOKED = 4001;
inline constexpr std::uint16_t CLOSE_GRANT_EXPIRED = 4002;
// What its refusal of a new connection with such a grant says (status 410).
inline constexpr std::string_view GRANT_REVOKED_REASON = "Grant revoked";
inline constexpr std::string_view GRANT_EXPIRED_REASON = "Grant expired";

// A grant's lifetime, in seconds, that a relay accepts.
inline constexpr std::int64_t GRANT_SECONDS_MOST = 7 * 24 * 3600;

struct GrantRequest {
  enum class Kind { make, revoke };
  Kind kind = Kind::make;
  std::uint64_t request = 0;  // echoed in the answer
  std::int64_t seconds = 0;   // make
  std::string id{};           // revoke
};
std::string grant_make_message(std::uint64_t request, std::int64_t seconds);
std::string grant_revoke_message(std::uint64_t request, std::string_view id);

struct GrantRequestRead {
  std::optional<GrantRequest> request;  // a well-formed one
  bool is_grant = false;                // the type was a grant request's, well-formed or not
  std::uint64_t request_number = 0;     // as far as it could be read, for the error answer
  std::string error;                    // when it is one but not well-formed
};
// The relay's reading of an agent connection's text message.
GrantRequestRead parse_grant_request(std::string_view text);

struct GrantInfo {
  std::string id;
  std::int64_t expires = 0;
  std::int64_t last_use = 0;
  std::string last_address{};
};

struct GrantAnswer {
  std::uint64_t request = 0;
  std::string error{};  // empty: made (or revoked)
  std::string code{};  // made: the code, shown once
  GrantInfo grant{};  // made or revoked: its id (and expiry when made)
};
std::string grant_answer_message(const GrantAnswer& answer);
std::string grants_message(const std::vector<GrantInfo>& grants);

// The device host's reading of a relay's grant messages.
struct GrantNews {
  std::optional<GrantAnswer> answer;
  std::optional<std::vector<GrantInfo>> grants;
};
GrantNews parse_grant_news(std::string_view text);

}  // namespace zorvane::wire
