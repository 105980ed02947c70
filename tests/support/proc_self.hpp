#pragma once
// What this test process holds, read from /proc: for tests that check that
// nothing (descriptors, threads) is left behind.

#include <cstddef>
#include <string>

namespace zorvane::test {

// How many entries a directory has, "." and ".." aside (/proc/self/fd: open
// descriptors; /proc/self/task: threads).
std::size_t count_entries(const std::string& directory);

// What this process's descriptors are, for a failure message: "socket 14,
// pipe 3, anon_inode:[eventpoll] 2, /dev/null 1".
std::string describe_descriptors();

}  // namespace zorvane::test
