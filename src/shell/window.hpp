#pragma once
// The desktop window: one window showing the control page.

#include <optional>

namespace zorvane {

// Runs the window on the calling (main) thread until it is closed and returns
// the exit status. Returns nothing when no display can be opened, so the
// caller can run headless instead.
std::optional<int> run_window();

}  // namespace zorvane
