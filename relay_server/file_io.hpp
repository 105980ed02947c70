#pragma once
// The relay's files, read and replaced through the application's crash-safe
// file layer with failures as Error values, and the clean-up after a
// replacement a crash cut short.

#include <string>

#include "app/error.hpp"
#include "app/file_io.hpp"

namespace zorvane::relay_server {

struct FileText {
  std::string text;
  bool missing = false;  // there is no such file (not an error for the state file)
  Error error{};         // ErrorKind::io with the system's reason, when it cannot be read
};

inline FileText read_whole_file(const std::string& path) {
  zorvane::FileText file = zorvane::read_whole_file(path);
  FileText result{std::move(file.text), file.missing, {}};
  if (!file.ok) result.error = {ErrorKind::io, std::move(file.error)};
  return result;
}

// Replaces `path` with `bytes` (mode 0600) so that a crash at any moment
// leaves either the old file or the new one.
inline Error replace_file(const std::string& path, const std::string& bytes) {
  std::string failed = zorvane::replace_file(path, bytes);
  if (failed.empty()) return {};
  return {ErrorKind::io, std::move(failed)};
}

// Removes the temporary files that replace_file left beside `path` when the
// process died mid-write. Only while nothing else writes `path`.
void remove_stale_temporaries(const std::string& path);

}  // namespace zorvane::relay_server
