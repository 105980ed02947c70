#include "control/control_server.hpp"
namespace zorvane {
std::string run_control_server(AppState) { return "not built yet"; }
}
