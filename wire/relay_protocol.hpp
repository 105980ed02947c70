#pragma once
// The relay protocol, both sides of it: the URLs of the three connection
// kinds, and the text messages of registration and of our carrying extension,
// each with its builder and its parser. The device host, both relays, the
// bench's load generator and the tests all write and read them here. No I/O.
//
// A relay that carries says so in its register-ack (a carry object); one that
// does not never sends it, and nothing of the extension starts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::wire {

// The connection kinds, as the URL's role names them.
inline constexpr std::string_view ROLE_AGENT = "agent";       // a device's registration
inline constexpr std::string_view ROLE_DATA = "adb-agent";    // a device host's data connection
inline constexpr std::string_view ROLE_CLIENT = "adb-client";  // a remote user's connection

// Percent-encodes every byte but ASCII letters, digits, '-', '.', '_'.
std::string url_encode(std::string_view text);

// `base` is the relay's wss://host[:port]; an empty base gives the request
// target alone ("/?role=...").
std::string agent_url(std::string_view base, std::string_view serial, std::string_view token);
std::string adb_agent_url(std::string_view base, std::string_view serial, std::string_view token);
std::string adb_client_url(std::string_view base, std::uint16_t remote_port, std::string_view token);

// The device host's registration: deviceId, model and type, compact, members
// sorted by name.
std::string register_message(std::string_view serial, std::string_view model);

struct RegisterMessage {
  std::optional<std::string> device_id;  // when the message names one as a string
  std::string model;                     // empty when it names none
};
// The relay's reading: nothing when `text` is not a register message.
std::optional<RegisterMessage> parse_register_message(std::string_view text);

// How many ready data connections a carrying relay may ask a device host to
// keep per device, and what a wish out of that range stands for.
inline constexpr std::size_t CARRY_READY_DEFAULT = 2;
inline constexpr std::size_t CARRY_READY_MOST = 8;

struct RegisterAck {
  // The remotePort member's value as JSON text, written as it is; nothing
  // leaves the member out. The development relay writes both odd forms on
  // purpose, to test the device host's reading.
  std::optional<std::string> remote_port;
  // A carrying relay's "carry":{"ready":N}; nothing from a relay that does not
  // carry.
  std::optional<std::size_t> carry_ready;
};
// The relay's answer to a registration, with "type" first and "carry" last.
std::string register_ack_message(const RegisterAck& ack);

// When `text` is a register-ack, the compact JSON text of its remotePort
// member ("null" when missing); otherwise nothing.
std::optional<std::string> register_ack_port(std::string_view text);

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

// The first message of a data connection kept ready to carry; only such
// connections are ever paired with a client.
std::string carry_ready_message();
bool is_carry_ready(std::string_view text);

// The relay's request, on the agent connection, for one more ready data
// connection (the device host reads it with parse_agent_message).
std::string carry_request_message();

// A client-mode run's identity on the relay: random, chosen per run, so that
// nobody else can name it. Lower-case hex of this many digits.
inline constexpr std::size_t CLIENT_ID_DIGITS = 32;
bool is_client_id(std::string_view text);

// The client's own-adb endpoint marks a client connection with this text
// message before its first binary one: the endpoint can take streams that
// the device opens, for this client id. A carrying relay passes it on to the
// data connection it pairs, as carry-from, ahead of the first binary
// message; a relay that does not carry ignores it like any text.
std::string carry_endpoint_message(std::string_view client_id);
std::string carry_from_message(std::string_view client_id);
// The client id of a carry-endpoint (resp. carry-from) message; nothing for
// any other text or an id that is not one.
std::optional<std::string> parse_carry_endpoint(std::string_view text);
std::optional<std::string> parse_carry_from(std::string_view text);

// Streams the device opens toward a client (its reverses), the other way
// round from carrying: the client keeps `adb-client` connections ready whose
// first message is reverse-ready with its client id; the device host opens an
// `adb-agent` connection whose first message is reverse-open, naming the
// client and the host side the client's rule names; the relay pairs the two
// at that message and passes it on to the client. Then binary both ways.
std::string reverse_ready_message(std::string_view client_id);
std::optional<std::string> parse_reverse_ready(std::string_view text);
struct ReverseOpen {
  std::string client;
  std::string host_side;
  bool operator==(const ReverseOpen&) const = default;
};
std::string reverse_open_message(const ReverseOpen& open);
std::optional<ReverseOpen> parse_reverse_open(std::string_view text);

}  // namespace zorvane::wire
