#pragma once
// What client mode shows of each remote device it reaches: kept by the run,
// read by the control server for the page. Plain data and a lock.

#include <mutex>
#include <string>
#include <vector>

namespace zorvane {

// One remote device as the page shows it.
struct RemoteDeviceView {
  int number = 0;        // its place in the start's list, from 1; the client port serves number 1
  std::string serial{};   // as its device host names it, once known
  std::string address{};  // "127.0.0.1:PORT" in the user's own adb, once joined
  // "connecting" until the join knows more; then "device" (ready in the
  // user's adb), "offline" (its device host is away, or its grant ended) or
  // "not-joined" (it cannot be joined: `note` says why).
  std::string state = "connecting";
  std::string note{};
};

// Written on the run's loop, read by the control server: its own lock.
struct RemoteDeviceBoard {
  std::mutex mutex;
  std::vector<RemoteDeviceView> devices;  // in start order; a device the user left is gone
};

// A copy, under the lock.
inline std::vector<RemoteDeviceView> read_board(RemoteDeviceBoard& board) {
  std::lock_guard lock(board.mutex);
  return board.devices;
}

}  // namespace zorvane
