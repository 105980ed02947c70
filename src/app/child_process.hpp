#pragma once
// Runs an external program without a shell and captures what it prints.

#include <string>
#include <vector>

namespace zorvane {

struct ChildOutput {
  bool ran = false;      // started and waited for
  int exit_status = -1;  // as waitpid reports it, when ran
  std::string stdout_text;
  std::string stderr_text;
};

// Looks `program` up on PATH, starts it with `args`, stdin empty, and waits for
// it to end while draining stdout and stderr (so a chatty child cannot block).
// No descriptor of ours but the two pipes reaches the child: an adb server that
// the child leaves behind must not keep our listening sockets open.
ChildOutput run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace zorvane
