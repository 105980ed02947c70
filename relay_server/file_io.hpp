#pragma once
// Whole-file reads and the crash-safe replacement of a file (the app's base
// layer has them), and the clean-up after a replacement a crash cut short.

#include <string>

#include "app/file_io.hpp"

namespace zorvane::relay_server {

using zorvane::FileText;
using zorvane::read_whole_file;
using zorvane::replace_file;

// Removes the temporary files that replace_file left beside `path` when the
// process died mid-write. Only while nothing else writes `path`.
void remove_stale_temporaries(const std::string& path);

}  // namespace zorvane::relay_server
