#pragma once
// The processes this test process has started and not yet reaped (a zombie
// counts: it was never waited for), read from /proc. Server mode's tracker is
// a child of the test process, which is how a test sees that a stop killed
// and reaped it.

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zorvane::test {

// Our children, but not the fixtures named in `known` (the relay, the fake
// device), in pid order.
std::vector<pid_t> child_pids(std::initializer_list<pid_t> known = {});

// The command name the kernel shows for `pid` (/proc/PID/comm: the file name
// it runs, such as "adb"); empty once it has gone.
std::string command_of(pid_t pid);

}  // namespace zorvane::test
