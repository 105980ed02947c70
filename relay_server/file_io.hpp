#pragma once
// Whole-file reads and the crash-safe replacement of a file.

#include <string>

namespace zorvane::relay_server {

struct FileText {
  bool ok = false;
  bool missing = false;  // there is no such file (not an error for the state file)
  std::string text;
  std::string error;  // the system's reason, when not ok
};

FileText read_whole_file(const std::string& path);

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old file or the new one: a temporary file in the same folder, written and
// flushed to disk, renamed over `path`, then the folder flushed so the rename
// itself lasts. Returns an empty string, or what failed.
std::string replace_file(const std::string& path, const std::string& bytes);

// Removes the temporary files that replace_file left beside `path` when the
// process died mid-write. Only while nothing else writes `path`.
void remove_stale_temporaries(const std::string& path);

}  // namespace zorvane::relay_server
