#include "support/tool_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zorvane::test {

void ToolDir::add_script(const std::string& name, const std::string& text) const {
  // Written aside and renamed, so a program running the script meanwhile
  // sees the old text or the new, never half of one.
  const std::string temp = file(name + ".new");
  write_file(temp, text);
  if (::chmod(temp.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + temp);
  std::filesystem::rename(temp, file(name));
}

void ToolDir::add_printer(const std::string& name, const std::string& output, int status,
                          const std::string& on_stderr) const {
  write_file(file(name + ".out"), output);
  add_script(name, "#!/bin/sh\n/bin/cat '" + file(name + ".out") + "'\n" +
                       (on_stderr.empty() ? "" : "echo '" + on_stderr + "' >&2\n") + "exit " +
                       std::to_string(status) + "\n");
}

void ToolDir::add_link(const std::string& name, const std::string& target) const {
  std::filesystem::create_symlink(target, file(name));
}

std::string ToolDir::path_env() const {
  const char* path = std::getenv("PATH");
  return dir_.path + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace zorvane::test
