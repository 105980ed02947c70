#pragma once
// The fatal end of the window shell: nothing can run without the window once
// a display is there, so a failure to build it ends the process.

#include <string_view>

namespace zorvane {

// Writes "error running Zorvane: " and the description to standard error as
// one line, then aborts the process. Callable from the main thread only.
[[noreturn]] void fail_shell(std::string_view description);

}  // namespace zorvane
