/*
 * Starts a program through posix_spawn with stdin on /dev/null and stdout and stderr on pipes,
 * reads both pipes until end of file, then reaps the child. Fd closes its descriptor when it goes
 * out of scope, so the parent's write ends close as spawn_program returns. End of file therefore
 * arrives once the child, and anything holding its pipes, is gone.
 */
#include "app/child_process.hpp"

#include "app/spawn_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

namespace zorvane {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps these ends out of the child, except where the file actions dup2 them onto
  // 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// Reads both pipes until both report end of file.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  std::array<char, 16384> chunk;
  while (out_fd.fd >= 0 || err_fd.fd >= 0) {
    // A closed side keeps fd -1, which poll skips, leaving its revents at 0.
    pollfd fds[2] = {{out_fd.fd, POLLIN, 0}, {err_fd.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Fd* fd_of[2] = {&out_fd, &err_fd};
    std::string* text_of[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n > 0) {
        text_of[i]->append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd_of[i]->reset();
      }
    }
  }
}

}  // namespace

std::string find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // With PATH unset, a default list is searched; a PATH that is set but empty yields nothing.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // Empty entries are skipped rather than taken as the current directory.
    if (dir.empty()) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

SpawnedChild spawn_program(const std::string& program, const std::vector<std::string>& args) {
  SpawnedChild child;
  const std::string path = find_on_path(program);
  if (path.empty()) return child;

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return child;

  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err_write.fd, 2);
  // After the dup2s, everything from 3 up is closed in the child, including the original pipe
  // descriptors.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  std::vector<char*> argv;
  // argv[0] is the name as given, not the resolved path.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes attributes;
  if (::posix_spawn(&child.pid, path.c_str(), &fa.actions, &attributes.attr, argv.data(), environ) != 0) {
    // The pid output of posix_spawn is not relied on after a failure.
    child.pid = -1;
    return child;
  }
  // The read ends go to the caller; the write ends stay in Fd and close on return.
  child.stdout_fd = std::exchange(out_read.fd, -1);
  child.stderr_fd = std::exchange(err_read.fd, -1);
  return child;
}

bool wait_for_child(pid_t pid, int& status) {
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == pid;
}

ChildOutput run_program(const std::string& program, const std::vector<std::string>& args) {
  ChildOutput result;
  SpawnedChild child = spawn_program(program, args);
  if (child.pid < 0) return result;
  Fd out_read(child.stdout_fd), err_read(child.stderr_fd);
  // Draining before waiting keeps a child that is blocked on a full pipe from never exiting.
  drain(out_read, err_read, result.stdout_text, result.stderr_text);
  result.ran = wait_for_child(child.pid, result.exit_status);
  if (!result.ran) result.exit_status = -1;
  return result;
}

}  // namespace zorvane
