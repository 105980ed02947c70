#pragma once
// What goes over the wire to the relay: connection URLs and the JSON control
// messages of the agent connection. No I/O here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/config.hpp"

namespace zorvane {

// Percent-encodes every byte but ASCII letters, digits, '-', '.', '_'.
std::string url_encode(std::string_view text);

// The three connection kinds. `base` is RELAY_BASE in the program; tests pass
// the address of their own relay.
std::string agent_url(std::string_view base, std::string_view serial, std::string_view token);
std::string adb_agent_url(std::string_view base, std::string_view serial, std::string_view token);
std::string adb_client_url(std::string_view base, std::uint16_t remote_port, std::string_view token);

// {"deviceId":...,"model":...,"type":"register"}, compact.
std::string register_message(std::string_view serial, std::string_view model);

// When `text` is a register-ack, the compact JSON text of its "remotePort"
// member ("null" when missing); otherwise nothing.
std::optional<std::string> register_ack_port(std::string_view text);

}  // namespace zorvane
