#pragma once
// The fake device's shell: a command line split into words the way a POSIX
// shell splits a simple command, and the few commands a test needs (echo,
// cat, getprop, exit). No pipes, redirections or variables. No I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_device/service.hpp"

namespace zorvane::fake_device {

// Words of a simple command: blanks separate words; single quotes keep
// everything up to the next single quote; double quotes keep everything but
// let a backslash escape \ " $ and `; an unquoted backslash escapes the next
// character. Nothing, with a shell-style message in `error`, when a quote is
// left open.
std::optional<std::vector<std::string>> split_command_line(std::string_view line, std::string& error);

struct ShellOutcome {
  std::vector<ByteSource> output;  // stdout and stderr as one stream, in order
  int status = 0;
  bool exit_shell = false;  // the command was `exit`
};

// Runs one command line against the device; the output is what a device shell
// would print for it (an unknown command gets the shell's "not found" line
// and status 127).
ShellOutcome run_command_line(std::string_view line, const DeviceContext& device);

}  // namespace zorvane::fake_device
