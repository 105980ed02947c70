#pragma once
// What goes over the wire to the relay: connection URLs and the JSON control
// messages of the agent connection. No I/O here.

#include <cstddef>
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

// The carrying extension. A relay that carries adb traffic through the device
// host says so in its register-ack with a "carry" object; a relay that does
// not never sends it, and nothing of the extension starts.
inline constexpr std::size_t CARRY_READY_DEFAULT = 2;
inline constexpr std::size_t CARRY_READY_MOST = 8;

// What the device host does with one text message on its agent connection.
struct AgentMessage {
  enum class Kind { other, register_ack, carry_request };
  Kind kind = Kind::other;
  std::string remote_port{};  // register_ack: as register_ack_port gives it
  // register_ack from a carrying relay: how many ready data connections it
  // wants kept (1..CARRY_READY_MOST; CARRY_READY_DEFAULT when it names none
  // that fits); nothing from a relay that does not carry.
  std::optional<std::size_t> carry_ready{};
};
AgentMessage parse_agent_message(std::string_view text);

// {"type":"carry-ready"}: the first message of a data connection kept ready
// to carry; only such connections are ever paired with a client.
std::string carry_ready_message();

}  // namespace zorvane
