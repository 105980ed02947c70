/*
 * Finds processes and their listening TCP ports by comparing namespace identities read from /proc.
 * A namespace is known by the device and inode that stat reports for its file, so the fstat of
 * `ns_fd` is compared with the stat of each process's /proc/PID/ns/net. processes_in_netns tests
 * every numeric /proc entry against that identity. listening_ports_of joins the socket inodes a
 * process holds, taken from its fd links, with the LISTEN rows of the TCP tables that
 * `table_pid`'s /proc shows. A process that goes away mid-scan fails its lookups and simply drops
 * out.
 */
#include "support/netns_processes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zorvane::test {
namespace {

// Both fields are compared because inode numbers are only unique within one device.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_pid(const std::string& name) {
  // Only all-digit names are process directories, so entries such as "self" or "net" are passed
  // over.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool in_netns_of(pid_t pid, const struct stat& ns) {
  struct stat theirs {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  // A failed stat, for example of a process that has exited, counts as not being in the namespace.
  return ::stat(path.c_str(), &theirs) == 0 && same_file(theirs, ns);
}

// The inodes of the sockets `pid` holds; the process may go while they are
// read, which leaves the set short, never an error.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // The constructor's error goes into `ec`, so a missing or unreadable fd directory gives an empty
  // loop rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Strips the 8 characters of "socket:[" and the closing bracket, e.g. "socket:[4711]" gives
    // "4711", the same decimal text as the inode column of /proc/net/tcp.
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

bool in_netns(pid_t pid, int ns_fd) {
  struct stat ns {};
  return ::fstat(ns_fd, &ns) == 0 && in_netns_of(pid, ns);
}

std::vector<pid_t> processes_in_netns(int ns_fd, const std::vector<pid_t>& except) {
  std::vector<pid_t> found;
  struct stat ns {};
  // An fstat failure gives an empty list.
  if (::fstat(ns_fd, &ns) != 0) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (!is_pid(name)) continue;
    // is_pid has already checked that the name is all digits, so atol reads all of it.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (std::find(except.begin(), except.end(), pid) != except.end()) continue;
    if (in_netns_of(pid, ns)) found.push_back(pid);
  }
  // Sorted so that the result is in pid order whatever order /proc lists its entries in.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::uint16_t> listening_ports_of(pid_t pid, pid_t table_pid) {
  const std::set<std::string> inodes = socket_inodes(pid);
  std::set<std::uint16_t> ports;
  // Both tables are read; a port listening on IPv4 and IPv6 is kept once by the set.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // A table that cannot be opened yields no rows and adds nothing.
    std::ifstream rows("/proc/" + std::to_string(table_pid) + table);
    std::string row;
    std::getline(rows, row);  // the column names
    while (std::getline(rows, row)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Rows with fewer than ten fields are skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      // The state column is hex, and 0A is LISTEN; the inode must be one that `pid` holds, so
      // other processes' listeners are left out.
      if (state != "0A" || colon == std::string::npos || !inodes.contains(inode)) continue;  // 0A: LISTEN
      // The local address is hex "ADDR:PORT", e.g. "0100007F:1F90" gives port 0x1F90 = 8080.
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  // The set's order makes the ports ascending.
  return {ports.begin(), ports.end()};
}

}  // namespace zorvane::test
