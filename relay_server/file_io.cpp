/*
 * Reads files whole and replaces them atomically. A replacement is written to a temporary beside
 * the target with mkostemp, flushed to disk with fsync, renamed over the target, and then the
 * folder is fsynced, so the rename itself survives a crash. Failures become io Errors that carry
 * strerror's text. remove_stale_temporaries deletes leftovers that match the temporary's naming
 * pattern. Fd closes its descriptor on every return path.
 */
#include "relay_server/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace zorvane::relay_server {
namespace {

// Reads errno at the moment it is called, so callers build the Error before unlink, which may
// overwrite errno.
Error system_error(const std::string& what) { return {ErrorKind::io, what + ": " + std::strerror(errno)}; }

// Closes on scope exit; replace_file swaps -1 in before its own close, so the destructor never
// closes twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileText read_whole_file(const std::string& path) {
  FileText result;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // Only ENOENT counts as missing; any other failure, such as EACCES, sets error with missing
    // false.
    result.missing = errno == ENOENT;
    result.error = {ErrorKind::io, std::strerror(errno)};
    return result;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      result.error = {ErrorKind::io, std::strerror(errno)};
      return result;
    }
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

Error replace_file(const std::string& path, const std::string& bytes) {
  std::filesystem::path target(path);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  // The temporary sits in the target's own folder so the rename stays within one filesystem. For
  // example, "/var/x/state.json" gives "/var/x/.state.json.XXXXXX", and mkostemp replaces the six
  // X's.
  std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
  Fd file{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (file.fd < 0) return system_error("cannot create a file in " + folder);
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop continues from the offset `written` until
  // every byte is out.
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error error = system_error("write");
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  // mkostemp makes the file 0600, which suits a table of token digests.
  if (::fsync(file.fd) != 0 || ::close(std::exchange(file.fd, -1)) != 0) {
    const Error error = system_error("fsync");
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename runs only after the data has been fsynced, so the target name always points at a
  // complete file, old or new.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const Error error = system_error("rename");
    ::unlink(temporary.c_str());
    return error;
  }
  Fd directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // At this point the target already holds the new bytes; an error here means only that the rename
  // may not yet be durable.
  if (directory.fd < 0 || ::fsync(directory.fd) != 0) return system_error("fsync of the folder");
  return {};
}

void remove_stale_temporaries(const std::string& path) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // mkostemp's six characters after the name and a dot.
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The exact length check skips other dot-files that share the prefix. The error_code overloads
    // make an unreadable folder or entry end the loop or skip the entry quietly, without throwing.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_regular_file(ec))
      std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace zorvane::relay_server
