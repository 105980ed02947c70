/*
 * Counts and classifies this process's own /proc entries with plain directory reads, for checks
 * that nothing is left behind.
 */
#include "support/proc_self.hpp"

#include <dirent.h>
#include <unistd.h>

#include <map>

namespace zorvane::test {

std::size_t count_entries(const std::string& directory) {
  std::size_t n = 0;
  // When reading /proc/self/fd, the descriptor that opendir itself holds is counted too.
  if (DIR* dir = ::opendir(directory.c_str())) {
    // Any name starting with '.' is skipped, which covers "." and "..".
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

std::string describe_descriptors() {
  std::map<std::string, int> kinds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      // readlink writes no terminator and the length is used explicitly; longer targets are cut to
      // 255 bytes.
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      std::string kind = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
      // "socket:[123]" becomes "socket", while "anon_inode:[eventpoll]" keeps its bracket because
      // that part names the kind.
      if (const auto bracket = kind.find(":["); bracket != std::string::npos && !kind.starts_with("anon_inode"))
        kind.resize(bracket);
      ++kinds[kind];
    }
    ::closedir(dir);
  }
  std::string out;
  // The map lists kinds in sorted order, each followed by its count.
  for (const auto& [kind, n] : kinds) out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  return out;
}

}  // namespace zorvane::test
