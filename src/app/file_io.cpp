/*
 * Reads a file whole, or writes one through a temporary file in the target's folder that is
 * flushed, renamed or linked into place, and followed by a flush of the folder. Fd and Temporary
 * are scope guards: every early return in write_file_safely closes the descriptor and removes the
 * temporary, and only a successful rename disarms the latter.
 */
#include "app/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace zorvane {
namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The temporary file goes when this does, unless it was renamed away.
struct Temporary {
  std::string path;
  ~Temporary() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

FileText read_whole_file(const std::string& path) {
  FileText result;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // Only a nonexistent path counts as missing; a permission error leaves missing false and puts
    // the reason in error.
    result.missing = errno == ENOENT;
    result.error = std::strerror(errno);
    return result;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = std::strerror(errno);
      return result;
    }
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  result.ok = true;
  return result;
}

std::string write_file_safely(const std::string& path, const std::string& bytes, FileWrite how) {
  const std::filesystem::path target(path);
  // A bare name such as settings.json has no parent, so its temporary becomes
  // ./.settings.json.XXXXXX.
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  // remove_stale_temporaries (the relay's) knows this name's shape.
  std::string name = folder + "/." + target.filename().string() + ".XXXXXX";
  // mkostemp replaces the six X's in name in place and creates a new file under that unique name.
  Fd file{::mkostemp(name.data(), O_CLOEXEC)};
  if (file.fd < 0) return system_error("cannot create a file in " + folder);
  Temporary temporary{name};
  if (how.group != static_cast<gid_t>(-1) && ::fchown(file.fd, static_cast<uid_t>(-1), how.group) != 0)
    return system_error("cannot give " + path + " its group");
  // After the group: a change of group may clear mode bits.
  if (::fchmod(file.fd, how.mode) != 0) return system_error("chmod");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("write");
    written += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before any name points at it; exchange leaves -1 behind, so Fd's
  // destructor does not close the descriptor a second time.
  if (::fsync(file.fd) != 0 || ::close(std::exchange(file.fd, -1)) != 0) return system_error("fsync");
  if (how.replace) {
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) return system_error("rename");
    // After the rename the temporary name no longer exists, so the guard must not unlink it. In
    // the link case the guard removes the temporary name, and the file stays under path.
    temporary.path.clear();
  } else if (::link(temporary.path.c_str(), path.c_str()) != 0) {
    return system_error(path);
  }
  Fd directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0 || ::fsync(directory.fd) != 0) return system_error("fsync of the folder");
  return {};
}

}  // namespace zorvane
