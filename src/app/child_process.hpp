#pragma once
// Runs an external program without a shell and captures what it prints.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zorvane {

struct ChildOutput {
  bool ran = false;        // started and waited for
  bool timed_out = false;  // killed when its time was up (then ran is false)
  int exit_status = -1;    // as waitpid reports it, when ran
  std::string stdout_text;
  std::string stderr_text;
};

// Looks `program` up on PATH, starts it with `args`, stdin empty, and waits for
// it to end while draining stdout and stderr (so a chatty child cannot block).
// No descriptor of ours but the two pipes reaches the child: an adb server that
// the child leaves behind must not keep our listening sockets open.
ChildOutput run_program(const std::string& program, const std::vector<std::string>& args);

// `program` looked up on PATH: its full path, or empty when not found. An
// empty PATH finds nothing (rather than the current directory), and a name
// with a slash is taken as it is.
std::string find_on_path(const std::string& program);

// The pieces run_program and run_program_async share: a started child with
// the read ends of its stdout and stderr pipes (close-on-exec), or pid -1.
struct SpawnedChild {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
SpawnedChild spawn_program(const std::string& program, const std::vector<std::string>& args);
// waitpid, again after EINTR; true once the child has been reaped.
bool wait_for_child(pid_t pid, int& status);

}  // namespace zorvane
