#pragma once
// Whole-file reads, and files written so that a crash at any moment leaves
// either the old file or the new one whole: the settings of the application,
// and the relay's state and the files it makes at set-up.

#include <sys/types.h>

#include <string>

namespace zorvane {

struct FileText {
  bool ok = false;
  bool missing = false;  // there is no such file (not always an error)
  std::string text;
  std::string error;  // the system's reason, when not ok
};

FileText read_whole_file(const std::string& path);

struct FileWrite {
  mode_t mode = 0600;  // exactly this, whatever the umask
  gid_t group = static_cast<gid_t>(-1);  // -1: the writer's own
  bool replace = true;  // false: fail (EEXIST) rather than replace a file that is there
};

// Puts `bytes` at `path`: a temporary file in the same folder, written with
// its mode and group and flushed to disk, then renamed over `path` (or, when
// it must not replace one, linked to `path`, which fails if a file is there),
// then the folder flushed so that the new name itself lasts. Returns an
// empty string, or what failed; on failure nothing is left behind.
std::string write_file_safely(const std::string& path, const std::string& bytes, FileWrite how = {});

// write_file_safely with mode 0600, replacing what is there.
inline std::string replace_file(const std::string& path, const std::string& bytes) {
  return write_file_safely(path, bytes);
}

}  // namespace zorvane
