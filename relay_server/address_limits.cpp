/*
 * Tracks, per source address, how many connections are open and the times of its latest wrong
 * tokens. A connection that open answered with opened is expected to be closed once through close,
 * since refused opens are not counted.
 */
#include "relay_server/address_limits.hpp"

#include <utility>

#include "relay_server/relay_limits.hpp"

namespace zorvane::relay_server {

AddressOpen AddressLimits::open(const std::string& address) {
  Open& open = open_[address];
  // std::exchange sets the flag and returns its old value, so only the first refusal since the
  // count last fell gets refused_first.
  if (open.count >= connections_cap_) return std::exchange(open.refused, true) ? AddressOpen::refused : AddressOpen::refused_first;
  ++open.count;
  return AddressOpen::opened;
}

void AddressLimits::close(const std::string& address) {
  const auto it = open_.find(address);
  if (it == open_.end()) return;
  // Any close leaves the count below the cap, so the next refusal counts as a first one again.
  it->second.refused = false;
  if (--it->second.count == 0) open_.erase(it);
}

std::size_t AddressLimits::open_count(const std::string& address) const {
  const auto it = open_.find(address);
  return it == open_.end() ? 0 : it->second.count;
}

bool AddressLimits::token_failed(const std::string& address, Clock::time_point now) {
  // Addresses that have been quiet for a window are forgotten, so that many
  // addresses with one failure each cannot grow the map for good.
  if (failures_.size() > 4096) {
    for (auto it = failures_.begin(); it != failures_.end();)
      it = it->second.empty() || it->second.back() < now - TOKEN_FAILURE_WINDOW ? failures_.erase(it) : std::next(it);
  }
  auto& recent = failures_[address];
  while (!recent.empty() && recent.front() < now - TOKEN_FAILURE_WINDOW) recent.pop_front();
  // Example: with failures_allowed_ 3 and three failures inside the window, the fourth returns
  // true; the deque is then trimmed back to the latest three.
  const bool slowed = recent.size() >= failures_allowed_;
  recent.push_back(now);
  while (recent.size() > failures_allowed_) recent.pop_front();
  return slowed;
}

}  // namespace zorvane::relay_server
