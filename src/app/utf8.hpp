#pragma once
// UTF-8 helpers for text that comes from other programs.

#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid sequence (each maximal invalid subpart) with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode White_Space, for a code point.
bool is_unicode_space(char32_t c);

// `text` must be valid UTF-8. Strips Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// `text` must be valid UTF-8. Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_words(std::string_view text);

}  // namespace zorvane
