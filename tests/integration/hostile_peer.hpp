#pragma once
// tools/hostile/hostile_relay.py as a child process of a test, on a free
// loopback port with the development certificate: a relay that completes the
// handshakes and then writes raw bytes that no well-behaved WebSocket server
// would. Events come from its stdout, one JSON object per line, as with the
// development relay (see the script for their members); its stderr goes to the
// test's. The destructor kills it by pid and waits for it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/relay_process.hpp"

namespace zorvane::test {

class HostilePeer {
 public:
  // `cases`: (key, items) pairs, passed as --case key=items; `extra_args`
  // go as they are (--stall-upgrade ROLE). Throws std::runtime_error when the
  // peer does not come up.
  explicit HostilePeer(const std::vector<std::pair<std::string, std::string>>& cases,
                       const std::vector<std::string>& extra_args = {});
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "wss://localhost:" + std::to_string(port_); }

  bool wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const;
  std::size_t count_events(const EventMatch& match) const;
  std::vector<nlohmann::json> events() const;

  // The id of the first connection opened with this role and key, or -1.
  long long connection_id(const std::string& role, const std::string& key) const;

 private:
  void read_events(int fd);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  bool ended_ = false;
};

}  // namespace zorvane::test
