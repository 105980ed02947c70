#pragma once
// The control server on 127.0.0.1:8765: serves the control page and its four
// actions. Runs on the control-server thread.

#include <string>

#include "app/app_state.hpp"

namespace zorvane {

// Serves until receiving fails. Returns the error description when
// 127.0.0.1:8765 cannot be bound, an empty string otherwise.
std::string run_control_server(AppState state);

}  // namespace zorvane
