#include "support/child_pids.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zorvane::test {
namespace {

// The parent pid field of /proc/PID/stat, which comes after the command name
// in parentheses (a name that may itself hold spaces and parentheses).
pid_t parent_of(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

}  // namespace

std::vector<pid_t> child_pids(std::initializer_list<pid_t> known) {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (parent_of(entry.path() / "stat") != self) continue;
    if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
    children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace zorvane::test
