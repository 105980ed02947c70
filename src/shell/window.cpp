#include "shell/window.hpp"

namespace zorvane {
// Placeholder until the GTK window lands: always headless.
std::optional<int> run_window() { return std::nullopt; }
}  // namespace zorvane
