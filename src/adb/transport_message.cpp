/*
 * Builds and parses adb transport messages: six little-endian words (command, two arguments,
 * payload length, payload byte sum, complemented command) and then the payload; parsing checks
 * only the complement.
 */
#include "adb/transport_message.hpp"

namespace zorvane {
namespace {

void put_word(std::string& out, std::uint32_t word) {
  // Lowest byte first, so 0x01020304 is written as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((word >> shift) & 0xff));
}

std::uint32_t word_at(const std::array<char, transport::HEADER_BYTES>& bytes, std::size_t index) {
  std::uint32_t word = 0;
  // Rebuilds word `index` from bytes index*4 to index*4+3, the last of them ending up most
  // significant.
  for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[index * 4 + i]);
  return word;
}

}  // namespace

std::string encode_transport_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                     std::string_view data) {
  std::uint32_t sum = 0;
  // An unsigned byte sum that wraps at 2^32; for "ab" it is 97 + 98 = 195.
  for (const char c : data) sum += static_cast<unsigned char>(c);
  std::string out;
  out.reserve(transport::HEADER_BYTES + data.size());
  for (const std::uint32_t word :
       {command, arg0, arg1, static_cast<std::uint32_t>(data.size()), sum, command ^ 0xffffffffu})
    put_word(out, word);
  out.append(data);
  return out;
}

std::optional<TransportHeader> decode_transport_header(const std::array<char, transport::HEADER_BYTES>& bytes) {
  const TransportHeader header{.command = word_at(bytes, 0),
                               .arg0 = word_at(bytes, 1),
                               .arg1 = word_at(bytes, 2),
                               .data_length = word_at(bytes, 3),
                               .data_check = word_at(bytes, 4),
                               .magic = word_at(bytes, 5)};
  // Length and checksum are passed on without being checked.
  if (header.magic != (header.command ^ 0xffffffffu)) return std::nullopt;
  return header;
}

}  // namespace zorvane
