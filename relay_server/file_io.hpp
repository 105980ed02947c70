#pragma once
// Whole-file reads and the crash-safe replacement of a file.

#include <string>

#include "app/error.hpp"

namespace zorvane::relay_server {

struct FileText {
  std::string text;
  bool missing = false;  // there is no such file (not an error for the state file)
  Error error{};         // ErrorKind::io with the system's reason, when it cannot be read
};

FileText read_whole_file(const std::string& path);

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old file or the new one: a temporary file in the same folder, written and
// flushed to disk, renamed over `path`, then the folder flushed so the rename
// itself lasts. An ErrorKind::io error says which step failed and why.
Error replace_file(const std::string& path, const std::string& bytes);

// Removes the temporary files that replace_file left beside `path` when the
// process died mid-write. Only while nothing else writes `path`.
void remove_stale_temporaries(const std::string& path);

}  // namespace zorvane::relay_server
