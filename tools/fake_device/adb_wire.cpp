/*
 * Encodes and decodes ADB transport messages as little-endian 32-bit words: six header words, then
 * the payload. decode_header checks only the magic word, so the caller must check the length and
 * checksum. negotiate and device_banner build what a device answers a host's CNXN with.
 */
#include "fake_device/adb_wire.hpp"

#include <algorithm>
#include <cstdio>

namespace zorvane::fake_device {
namespace {

// Appends the low byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void put_word(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Reverses put_word by starting at in[3] and shifting each lower byte in; four bytes must be
// readable at in.
std::uint32_t get_word(const char* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

}  // namespace

// Wraps modulo 2^32; "abc" sums to 97 + 98 + 99 = 294.
std::uint32_t payload_checksum(std::string_view data) {
  std::uint32_t sum = 0;
  for (const char c : data) sum += static_cast<unsigned char>(c);
  return sum;
}

std::string encode_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data) {
  std::string out;
  out.reserve(adb::HEADER_SIZE + data.size());
  put_word(out, command);
  put_word(out, arg0);
  put_word(out, arg1);
  put_word(out, static_cast<std::uint32_t>(data.size()));
  put_word(out, payload_checksum(data));
  // The magic word is the command's bitwise complement, so command 0x00000001 gets magic
  // 0xFFFFFFFE.
  put_word(out, command ^ 0xFFFFFFFFu);
  out.append(data);
  return out;
}

std::optional<Header> decode_header(const std::array<char, adb::HEADER_SIZE>& bytes) {
  Header h;
  h.command = get_word(bytes.data());
  h.arg0 = get_word(bytes.data() + 4);
  h.arg1 = get_word(bytes.data() + 8);
  h.data_length = get_word(bytes.data() + 12);
  h.data_check = get_word(bytes.data() + 16);
  h.magic = get_word(bytes.data() + 20);
  // A mismatch means the header cannot be trusted, so no fields are returned.
  if (h.magic != (h.command ^ 0xFFFFFFFFu)) return std::nullopt;
  return h;
}

std::string command_name(std::uint32_t command) {
  switch (command) {
    case adb::CNXN: return "CNXN";
    case adb::OPEN: return "OPEN";
    case adb::OKAY: return "OKAY";
    case adb::CLSE: return "CLSE";
    case adb::WRTE: return "WRTE";
    case adb::AUTH: return "AUTH";
    case adb::SYNC: return "SYNC";
    case adb::STLS: return "STLS";
  }
  // "0x" plus eight hex digits and the terminating NUL need 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", command);
  return text;
}

std::optional<Negotiated> negotiate(std::uint32_t host_version, std::uint32_t host_max_payload,
                                    std::uint32_t our_max_payload) {
  // With host version 0x01000005, host limit 262144 and ours 4096, the result is version
  // 0x01000001 and limit 4096; a host limit of 2048 gives nothing.
  if (host_version < adb::VERSION_MIN || host_max_payload < adb::MAX_PAYLOAD_V1) return std::nullopt;
  return Negotiated{std::min(host_version, adb::VERSION_SKIP_CHECKSUM),
                    std::min(host_max_payload, our_max_payload)};
}

std::string device_banner(const std::map<std::string, std::string>& properties, std::string_view features) {
  std::string banner = "device::";
  // A missing property still writes "name=;", so all three keys always appear, in this order.
  for (const char* name : {"ro.product.name", "ro.product.model", "ro.product.device"}) {
    const auto it = properties.find(name);
    banner += name;
    banner += '=';
    if (it != properties.end()) banner += it->second;
    banner += ';';
  }
  banner += "features=";
  banner += features;
  return banner;
}

}  // namespace zorvane::fake_device
