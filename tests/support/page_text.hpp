#pragma once
// Reading fields back out of a rendered page. Header-only and free of the test
// framework, so that the fuzz replays can use it too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane::test {

// The text between the first `before` at or after `from` and the next `after`;
// nothing when either is missing.
inline std::optional<std::string> between(std::string_view text, std::string_view before, std::string_view after,
                                          std::size_t from = 0) {
  const auto start = text.find(before, from);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(after, start + before.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start + before.size(), end - start - before.size()));
}

// Undoes the page's escaping of & < > " '.
inline std::string unescape(std::string_view html) {
  static constexpr std::pair<std::string_view, char> references[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    bool replaced = false;
    for (const auto& [reference, c] : references) {
      if (html.substr(i, reference.size()) == reference) {
        out += c;
        i += reference.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += html[i++];
  }
  return out;
}

}  // namespace zorvane::test
