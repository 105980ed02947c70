#pragma once
// A stand-in for the `adb` tool: a temporary directory holding an executable
// `adb` script that prints a fixture for `adb devices -l` (and the same list
// once for `adb track-devices -l`, which then waits until it is killed). Put dir() first on
// PATH (path_env() builds that value). The listing can be changed while a
// program uses it; the directory goes with the object.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/tool_dir.hpp"

namespace zorvane::test {

// "List of devices attached" and one ready line per (serial, model); an empty
// model leaves the model entry out.
std::string device_listing(const std::vector<std::pair<std::string, std::string>>& devices);

class FakeAdb {
 public:
  explicit FakeAdb(const std::string& listing = "List of devices attached\n");
  ~FakeAdb();
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  // Replaces what `adb devices -l` prints, all at once (no reader sees half).
  void set_listing(const std::string& listing);
  // From hold() until release(), `adb devices -l` prints nothing and does not
  // end: an adb whose server accepts and never answers.
  void hold();
  void release();
  // How many times `adb devices -l` has been started.
  std::size_t calls() const;

  const std::string& dir() const { return tools_.path(); }
  // dir() in front of this process's PATH.
  std::string path_env() const { return tools_.path_env(); }

 private:
  ToolDir tools_{"zorvane-fake-adb"};
};

}  // namespace zorvane::test
