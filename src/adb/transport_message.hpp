#pragma once
// The messages of the adb transport (what an adb server and a device say to
// each other): a 24-byte header of little-endian words, then the payload.
// No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

namespace transport {
inline constexpr std::uint32_t CNXN = 0x4e584e43;
inline constexpr std::uint32_t AUTH = 0x48545541;
inline constexpr std::uint32_t OPEN = 0x4e45504f;
inline constexpr std::uint32_t OKAY = 0x59414b4f;
inline constexpr std::uint32_t WRTE = 0x45545257;
inline constexpr std::uint32_t CLSE = 0x45534c43;
// Servers from adb 29 on neither fill in nor check the payload checksum with
// this version; we fill it in anyway, which costs little and pleases older ones.
inline constexpr std::uint32_t VERSION = 0x01000001;
// What adb 29 offers; the smaller of the two offers is used.
inline constexpr std::uint32_t MAX_PAYLOAD = 1024 * 1024;
inline constexpr std::size_t HEADER_BYTES = 24;
}  // namespace transport

struct TransportHeader {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_check = 0;
  std::uint32_t magic = 0;
};

// Header and payload of one message, ready to write.
std::string encode_transport_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                     std::string_view data = {});

// Nothing when the magic word is not the command's complement (the stream is
// out of step, or not the adb transport at all).
std::optional<TransportHeader> decode_transport_header(const std::array<char, transport::HEADER_BYTES>& bytes);

}  // namespace zorvane
