#pragma once
// What runs in a network namespace, read from /proc: which processes are in
// it, and which TCP ports a process listens on there.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zorvane::test {

// Processes whose network namespace is the one `ns_fd` refers to, in pid
// order, but not those in `except`. A process that has exited (a zombie) is
// in none.
std::vector<pid_t> processes_in_netns(int ns_fd, const std::vector<pid_t>& except);

// True while `pid` is in the namespace `ns_fd` refers to.
bool in_netns(pid_t pid, int ns_fd);

// The TCP ports (IPv4 and IPv6) on which `pid` holds a listening socket, read
// from the tables of the namespace that `table_pid` is in (the holder's, which
// outlives the process looked at).
std::vector<std::uint16_t> listening_ports_of(pid_t pid, pid_t table_pid);

}  // namespace zorvane::test
