/*
 * Validates and repairs UTF-8 with one decoder, valid_sequence, which also reports the longest
 * valid prefix, so a repair emits one U+FFFD per maximal invalid subpart. decode_at turns that
 * into a code point or U+FFFD. Trimming and word splitting step through the text with decode_at
 * and treat any invalid sequence as non-space.
 */
#include "app/utf8.hpp"

#include <cstdint>

namespace zorvane {
namespace {

// Length of the valid sequence at `pos`, 0 when none starts there. `maximal`
// receives how many bytes form the longest prefix of a valid sequence, which
// is what one U+FFFD replaces.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& maximal, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const std::uint8_t lead = b(0);
  maximal = 1;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Continuation bytes 80 to BF, C0, C1 and F5 to FF start no sequence; C0 and C1 could only give
  // overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // The narrower range for the second byte rules out overlong three-byte forms after E0, and the
    // surrogates D800 to DFFF after ED.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    // Likewise, F0 needs 90 or more to rule out overlong forms, and F4 allows at most 8F to stay
    // within U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  cp = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    // A sequence cut off by the end of the text is invalid. maximal keeps the bytes that were
    // right, so E2 82 at the very end becomes a single U+FFFD.
    if (i >= left) return 0;
    const std::uint8_t c = b(i);
    const std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    cp = (cp << 6) | (c & 0x3F);
    maximal = i + 1;
  }
  return need;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  std::size_t maximal = 0;
  char32_t cp = 0;
  len = valid_sequence(s, pos, maximal, cp);
  if (len == 0) {
    len = maximal;
    return 0xFFFD;
  }
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t maximal = 0;
    char32_t cp = 0;
    const std::size_t len = valid_sequence(bytes, pos, maximal, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t maximal = 0;
    char32_t cp = 0;
    const std::size_t len = valid_sequence(bytes, pos, maximal, cp);
    if (len == 0) {
      // For the bytes E2 82 41, maximal is 2: one U+FFFD replaces E2 82, and 41 is copied as A on
      // the next turn.
      out += "\xEF\xBF\xBD";
      pos += maximal;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    std::size_t len = 0;
    const bool space = is_unicode_space(decode_at(text, pos, len));
    pos += len;
    // end marks the byte after the last non-space, so trailing spaces drop. Text that is all space
    // leaves begin at the end, which gives an empty view.
    if (!space) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const bool space = is_unicode_space(decode_at(text, pos, len));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace zorvane
