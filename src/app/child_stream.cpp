#include "app/child_stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/child_process.hpp"
#include "app/child_process_async.hpp"

extern char** environ;

namespace zorvane {

namespace {

// Between fork and exec only async-signal-safe calls: the other threads of
// the parent may have held any lock at the moment of the fork.
[[noreturn]] void become_child(pid_t parent, int null_fd, int stdout_fd, const char* path, char* const argv[]) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  // What SpawnAttributes gives posix_spawn's children: no blocked signals,
  // and the ones our process ignores or blocks back at their defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &default_action, nullptr);
  if (::dup2(null_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
  ::closefrom(3);
  ::execve(path, argv, environ);
  ::_exit(127);
}

}  // namespace

ChildStream::~ChildStream() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  wait_for_child(pid_, status);
}

bool ChildStream::start(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = find_on_path(program);
  if (path.empty() || pid_ > 0) return false;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // posix_spawn cannot ask for PR_SET_PDEATHSIG, hence fork.
  const pid_t parent = ::getpid();
  const pid_t pid = null_fd < 0 ? -1 : ::fork();
  if (pid == 0) become_child(parent, null_fd, pipe_fds[1], path.c_str(), argv.data());
  if (null_fd >= 0) ::close(null_fd);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return false;
  }
  boost::system::error_code ec;
  output_.assign(pipe_fds[0], ec);
  if (ec) {
    // Nobody will read it: the child goes at once (SIGKILL ends it at once,
    // so the wait is short) and the start counts as failed.
    ::close(pipe_fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    wait_for_child(pid, status);
    return false;
  }
  pid_ = pid;
  return true;
}

void ChildStream::kill() noexcept {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  boost::system::error_code ignored;
  output_.close(ignored);
}

boost::asio::awaitable<void> ChildStream::reap() {
  if (pid_ <= 0) co_return;
  int status = 0;
  co_await reap_child(pid_, status);
  // Reaped, or not our child at all any more: either way the pid may now
  // belong to someone else, and must never be signalled again.
  pid_ = -1;
}

}  // namespace zorvane
