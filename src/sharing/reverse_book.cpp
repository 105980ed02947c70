/*
 * Keeps the reverse rules that remote clients set on one device, each tied to a listener named
 * from this run's prefix. plan_forward checks a request, refuses a device side that another client
 * holds, and builds the reverse:forward command aimed at the rule's listener. forward_done then
 * confirms or drops the rule according to the device's answer. The other methods query or remove
 * rules, and they filter a device's listing down to one client's confirmed rules.
 */
#include "sharing/reverse_book.hpp"

#include <algorithm>
#include <charconv>

namespace zorvane {
namespace {

constexpr std::string_view ABSTRACT = "localabstract:";
constexpr std::string_view TCP = "tcp:";

// Nothing in a side may break the request or a listing line apart.
bool plain_text(std::string_view text) {
  // The length 6 keeps the trailing NUL byte in the set; built from the bare literal, the view
  // would stop before it.
  return !text.empty() && text.find_first_of(std::string_view(";\n\r\t \0", 6)) == std::string_view::npos;
}

std::optional<std::uint16_t> port_of(std::string_view side) {
  if (!side.starts_with(TCP)) return std::nullopt;
  side.remove_prefix(TCP.size());
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), value);
  // At most five digits, all of them consumed, and a value of at most 65535: tcp:8080 gives 8080,
  // tcp:080 gives 80, and tcp:65536 or tcp:80x give nothing.
  if (side.empty() || side.size() > 5 || ec != std::errc{} || end != side.data() + side.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string listener_host_side(std::string_view name) { return std::string(ABSTRACT) + std::string(name); }

bool is_ours(std::string_view host_side) {
  return host_side.starts_with(ABSTRACT) && host_side.substr(ABSTRACT.size()).starts_with(REVERSE_LISTENER_PREFIX);
}

bool is_device_side(std::string_view side) {
  if (side.starts_with(TCP)) return port_of(side).has_value();
  return side.starts_with(ABSTRACT) && plain_text(side.substr(ABSTRACT.size()));
}

std::optional<ListedReverse> parse_listed_reverse(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Splits on the first two spaces, and the third field keeps any further spaces: "a tcp:1
  // localabstract:x" gives a, tcp:1 and localabstract:x.
  return ListedReverse{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

ReverseBook::ReverseBook(std::string run_part) : prefix_(std::string(REVERSE_LISTENER_PREFIX) + run_part + "-") {}

std::optional<ReverseBook::Planned> ReverseBook::plan_forward(std::string_view client, std::string_view device_side,
                                                              std::string_view host_side, bool norebind) {
  if (!is_device_side(device_side) || !plain_text(host_side)) return std::nullopt;
  // Port 0 lets the device choose, so it checks against no existing rule and is never taken as the
  // client's own.
  const bool any_port = port_of(device_side) == std::uint16_t{0};
  const ReverseRule* own = nullptr;
  for (const ReverseRule& rule : rules_) {
    if (any_port || rule.device_side != device_side) continue;
    // A rule of another client on the same side refuses the request, whether or not that rule is
    // confirmed.
    if (rule.client != client) return std::nullopt;
    if (rule.confirmed) own = &rule;
  }
  const std::uint64_t id = next_id_++;
  ReverseRule rule{.id = id,
                   .device_side = std::string(device_side),
                   .host_side = std::string(host_side),
                   .client = std::string(client),
                   .listener = own ? own->listener : prefix_ + std::to_string(id),
                   .confirmed = false};
  // Rebinding is only ever asked of the device for a rule that is already
  // this user's own, toward the same listener; on any other it must fail
  // rather than take someone's port over.
  const bool rebind = own && !norebind;
  // For example, with no own rule, side tcp:5000 and id 3, the command is
  // reverse:forward:norebind:tcp:5000;localabstract: followed by the prefix and 3.
  Planned planned{rule.id, std::string("reverse:forward:") + (rebind ? "" : "norebind:") + std::string(device_side) +
                               ";" + listener_host_side(rule.listener)};
  // The rule stays unconfirmed until forward_done, so holds, device_sides_of and listing_for
  // ignore it, though it already blocks other clients.
  rules_.push_back(std::move(rule));
  return planned;
}

void ReverseBook::forward_done(std::uint64_t id, bool okay, std::optional<std::uint16_t> chosen_port) {
  const auto found = std::ranges::find(rules_, id, &ReverseRule::id);
  if (found == rules_.end()) return;
  if (!okay) {
    rules_.erase(found);
    return;
  }
  if (chosen_port) found->device_side = std::string(TCP) + std::to_string(*chosen_port);
  found->confirmed = true;
  // A rebind of one's own rule replaces the older entry.
  const std::string side = found->device_side;
  const std::uint64_t kept = found->id;
  // Every other confirmed rule on the final device side is erased, so that one remains.
  std::erase_if(rules_, [&](const ReverseRule& r) { return r.device_side == side && r.confirmed && r.id != kept; });
}

bool ReverseBook::holds(std::string_view client, std::string_view device_side) const {
  return std::ranges::any_of(rules_, [&](const ReverseRule& r) {
    return r.confirmed && r.client == client && r.device_side == device_side;
  });
}

std::vector<std::string> ReverseBook::device_sides_of(std::string_view client) const {
  std::vector<std::string> sides;
  for (const ReverseRule& rule : rules_)
    if (rule.confirmed && rule.client == client) sides.push_back(rule.device_side);
  return sides;
}

void ReverseBook::forget(std::string_view device_side) {
  // Unconfirmed rules survive, so a forward still pending on that side is settled by its own
  // forward_done.
  std::erase_if(rules_, [&](const ReverseRule& r) { return r.confirmed && r.device_side == device_side; });
}

void ReverseBook::forget_client(std::string_view client) {
  std::erase_if(rules_, [&](const ReverseRule& r) { return r.client == client; });
}

std::string ReverseBook::listing_for(std::string_view client, std::string_view listing) const {
  std::string kept;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    const auto listed = parse_listed_reverse(line);
    if (!listed) continue;
    for (const ReverseRule& rule : rules_) {
      if (!rule.confirmed || rule.client != client || rule.device_side != listed->device_side ||
          listener_host_side(rule.listener) != listed->host_side)
        continue;
      // The client sees its own host side in place of the listener, and lines that match none of
      // its confirmed rules are left out.
      kept += std::string(listed->label) + " " + rule.device_side + " " + rule.host_side + "\n";
      break;
    }
  }
  return kept;
}

const ReverseRule* ReverseBook::by_listener(std::string_view name) const {
  // Returns the first match; a rebind reuses its listener name until forward_done erases the older
  // rule.
  for (const ReverseRule& rule : rules_)
    if (rule.listener == name) return &rule;
  return nullptr;
}

}  // namespace zorvane
