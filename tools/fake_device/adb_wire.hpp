#pragma once
// The ADB transport's messages as a device sees them: the 24-byte header,
// the connect banner and the version/payload negotiation. No I/O here.
//
// Written apart from the application's encoder (src/adb/transport_message)
// and the wire library on purpose: the fake device is the independent peer
// that tests the application's side against what adb itself expects, and a
// shared encoder would let a fault in ours pass on both ends unseen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::fake_device {

namespace adb {
inline constexpr std::uint32_t CNXN = 0x4e584e43;
inline constexpr std::uint32_t OPEN = 0x4e45504f;
inline constexpr std::uint32_t OKAY = 0x59414b4f;
inline constexpr std::uint32_t CLSE = 0x45534c43;
inline constexpr std::uint32_t WRTE = 0x45545257;
inline constexpr std::uint32_t AUTH = 0x48545541;
inline constexpr std::uint32_t SYNC = 0x434e5953;
inline constexpr std::uint32_t STLS = 0x534c5453;

// Hosts from 0x01000001 on neither fill in nor check the data checksum; older
// ones need it right. We always fill it in, and check it only for old hosts.
inline constexpr std::uint32_t VERSION_MIN = 0x01000000;
inline constexpr std::uint32_t VERSION_SKIP_CHECKSUM = 0x01000001;
// The smallest payload limit a host may ask for (the protocol's first one).
inline constexpr std::uint32_t MAX_PAYLOAD_V1 = 4096;
inline constexpr std::size_t HEADER_SIZE = 24;
}  // namespace adb

struct Header {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_check = 0;
  std::uint32_t magic = 0;
};

// Sum of the payload's bytes, as the protocol's "checksum" word.
std::uint32_t payload_checksum(std::string_view data);

// Header and payload of one message, ready to write.
std::string encode_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                           std::string_view data = {});

// Little-endian words; nothing when the magic word is not the command's
// complement (the stream is out of step or not ADB at all).
std::optional<Header> decode_header(const std::array<char, adb::HEADER_SIZE>& bytes);

// "CNXN", "WRTE", ... or the number in hex for anything else.
std::string command_name(std::uint32_t command);

struct Negotiated {
  std::uint32_t version = adb::VERSION_MIN;
  std::uint32_t max_payload = adb::MAX_PAYLOAD_V1;
};

// What both sides use after the host's CNXN(version, maxdata): the lower
// version and the lower payload limit. Nothing when the host's offer cannot
// be met (a version older than the first, or a limit below the first one).
std::optional<Negotiated> negotiate(std::uint32_t host_version, std::uint32_t host_max_payload,
                                    std::uint32_t our_max_payload);

// "device::ro.product.name=...;ro.product.model=...;ro.product.device=...;features=...",
// the identity a device sends with its CNXN. `properties` must hold the three
// ro.product names.
std::string device_banner(const std::map<std::string, std::string>& properties, std::string_view features);

}  // namespace zorvane::fake_device
