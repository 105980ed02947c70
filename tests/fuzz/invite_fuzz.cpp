// Any text either is refused as an invite or reads as one that writes back
// to a line reading the same; and whatever a set-relay body holds, an
// accepted address is already in its one written form.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/relay_setting.hpp"
#include "fuzz_check.hpp"
#include "wire/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zorvane::wire::InviteResult read = zorvane::wire::read_invite(text);
  FUZZ_CHECK(read.invite.has_value() == (read.error == zorvane::wire::InviteError::none));
  if (read.invite) {
    const std::string written = zorvane::wire::write_invite(*read.invite);
    const zorvane::wire::InviteResult again = zorvane::wire::read_invite(written);
    FUZZ_CHECK(again.invite.has_value());
    FUZZ_CHECK(again.invite->host == read.invite->host && again.invite->port == read.invite->port);
    FUZZ_CHECK(again.invite->pin == read.invite->pin && again.invite->token == read.invite->token);
    FUZZ_CHECK(zorvane::wire::write_invite(*again.invite) == written);
  }

  const zorvane::SetRelayRequest request = zorvane::parse_set_relay_body(text);
  if (request.error.empty()) {
    const zorvane::RelayAddressCheck checked = zorvane::check_relay_address(request.target.base);
    FUZZ_CHECK(checked.error.empty() && checked.address == request.target.base);
    FUZZ_CHECK(request.target.pin.empty() || zorvane::wire::normalized_pin(request.target.pin) == request.target.pin);
  }
  return 0;
}
