#pragma once
// A temporary directory of stand-in programs (shell scripts) for a test to put
// on PATH: first, so they hide the real ones, or alone, so that a program the
// directory lacks is really missing. The directory goes with the object.

#include <string>

#include "support/temp_dir.hpp"

namespace zorvane::test {

class ToolDir {
 public:
  explicit ToolDir(const std::string& prefix = "zorvane-tools") : dir_(prefix) {}

  // An executable `name` holding `text` (a whole script, "#!/bin/sh" line included).
  void add_script(const std::string& name, const std::string& text) const;
  // A script `name` printing `output` (any bytes) and `on_stderr`, then exiting with `status`.
  void add_printer(const std::string& name, const std::string& output, int status = 0,
                   const std::string& on_stderr = "") const;
  // `name` as a link to an existing program, such as /usr/bin/date.
  void add_link(const std::string& name, const std::string& target) const;

  const std::string& path() const { return dir_.path; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // path() in front of this process's PATH.
  std::string path_env() const;

 private:
  TempDir dir_;
};

}  // namespace zorvane::test
