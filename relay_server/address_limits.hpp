#pragma once
// What one source address may do: how many connections it holds open, and
// how often its wrong tokens are answered at once. On the relay's one loop;
// times come from the caller. No I/O here.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace zorvane::relay_server {

enum class AddressOpen { opened, refused_first, refused };

class AddressLimits {
 public:
  using Clock = std::chrono::steady_clock;

  AddressLimits(std::size_t connections_per_address, unsigned token_failures)
      : connections_cap_(connections_per_address), failures_allowed_(token_failures) {}

  // A connection from `address` opened. Refused (and not counted) when the
  // address holds its cap already; refused_first the first time since it
  // last held fewer.
  AddressOpen open(const std::string& address);
  void close(const std::string& address);
  std::size_t open_count(const std::string& address) const;

  // A wrong token came from `address` at `now`: whether this attempt is one
  // too many within the window and is to be slowed.
  bool token_failed(const std::string& address, Clock::time_point now);

 private:
  std::size_t connections_cap_;
  unsigned failures_allowed_;
  struct Open {
    std::size_t count = 0;
    bool refused = false;  // since the count was last below the cap
  };
  std::map<std::string, Open> open_;
  // The latest failures of each address, at most failures_allowed_ of them.
  std::map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace zorvane::relay_server
