#pragma once
// The desktop window: one GTK window whose only child is a web view showing
// the control page. All of it runs on the main thread.

#include <optional>

namespace zorvane {

// Opens the window on the calling (main) thread and runs the GTK main loop.
// Returns nothing when no display can be opened, so the caller can run
// headless instead. Once the window exists it never returns: closing the
// window ends the process with status 0, and a window that cannot be built
// aborts it with a report on standard error.
std::optional<int> run_window();

}  // namespace zorvane
