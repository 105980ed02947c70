#include "support/child_pids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace zorvane::test {
namespace {

// A small file under /proc, empty when it cannot be read. The process may
// exit between the open and the read, which then fails with ESRCH: an
// ifstream throws from its buffer on that, so plain reads it is.
std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The parent pid field of /proc/PID/stat, which comes after the command name
// in parentheses (a name that may itself hold spaces and parentheses).
pid_t parent_of(const std::filesystem::path& stat_file) {
  const std::string stat = read_proc_file(stat_file);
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
  std::string name = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
  if (const auto end = name.find('\n'); end != std::string::npos) name.resize(end);
  return name;
}

}  // namespace zorvane::test
