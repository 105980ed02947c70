/*
 * Starts the two socat processes of a bridge, each inside its namespace as the leader of its own
 * process group, with stderr going to a log in the bridge's temporary folder. The constructor
 * first starts the far end on the Unix socket and waits for its listening notice. Only then does
 * it start the near TCP listener and read that end's port back out of its log. Freezing and
 * thawing signal both groups, and destroying the End objects ends them, near before far.
 */
#include "support/netns_bridge.hpp"

#include "app/spawn_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/child_process.hpp"
#include "support/wait.hpp"

// Passed to posix_spawn, so socat gets the test's environment.
extern char** environ;

namespace zorvane::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(10);

std::string program_path(const std::string& name) {
  std::string path = find_on_path(name);
  if (path.empty()) throw std::runtime_error("no `" + name + "` on PATH (bash scripts/install-deps.sh --test)");
  return path;
}

// The address in socat's notice `listening on AF=2 127.0.0.1:PORT` (or
// `AF=1 "PATH"`), once it has written one.
std::optional<std::string> listening_address(const std::string& log) {
  const auto notice = log.find("listening on AF=");
  if (notice == std::string::npos) return std::nullopt;
  const auto start = log.find(' ', notice + 16);
  const auto end = log.find('\n', notice);
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  std::string address = log.substr(start + 1, end - start - 1);
  std::erase(address, '"');
  return address;
}

}  // namespace

// One socat, started inside a namespace as the leader of a process group of
// its own, its messages going to a file.
class NetnsBridge::End {
 public:
  End(const Netns& ns, const std::vector<std::string>& socat_args, std::string log_path)
      : log_path_(std::move(log_path)) {
    // setpriv sets the parent-death signal and execs socat in the same process.
    std::vector<std::string> args = {program_path("setpriv"), "--pdeathsig", "TERM", program_path("socat"), "-d", "-d"};
    args.insert(args.end(), socat_args.begin(), socat_args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
    // socat's -d -d notices go to stderr, which is the log that wait_listening reads. closefrom
    // keeps the test's other descriptors out of socat.
    posix_spawn_file_actions_addopen(&actions.actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
    SpawnAttributes attributes;
    short flags = 0;
    posix_spawnattr_getflags(&attributes.attr, &flags);
    // With SETPGROUP and group 0, the child leads a new group whose id is its own pid, so
    // killpg(pid_) also reaches the children socat forks per connection.
    posix_spawnattr_setflags(&attributes.attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    posix_spawnattr_setpgroup(&attributes.attr, 0);

    // The scope begins only here, after the PATH lookups, and the child is spawned inside it. A
    // throw still takes the thread back out.
    const NetnsScope inside(ns);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions.actions, &attributes.attr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start socat: " + std::string(std::strerror(rc)));
  }

  ~End() {
    if (reaped()) return;
    // A stopped process would hold the signal below until it is continued.
    ::killpg(pid_, SIGCONT);
    ::killpg(pid_, SIGTERM);
    // After STOP_TIMEOUT the group gets SIGKILL, and the blocking waitpid reaps the leader.
    if (!wait_until([&] { return reaped(); }, STOP_TIMEOUT)) {
      ::killpg(pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }

  End(const End&) = delete;
  End& operator=(const End&) = delete;

  std::string log() const { return read_file(log_path_); }

  // To every process of the group this end leads: socat and its children.
  void signal(int number) {
    if (!reaped()) ::killpg(pid_, number);
  }

  // The address socat listens on, once it says so ("listening on AF=2
  // 127.0.0.1:PORT", or a path for AF=1); nothing when it exits or
  // START_TIMEOUT passes first.
  std::optional<std::string> wait_listening() {
    std::optional<std::string> address;
    wait_until(
        [&] {
          address = listening_address(log());
          return address || reaped();
        },
        START_TIMEOUT);
    return address;
  }

 private:
  bool reaped() {
    // The first successful waitpid is remembered. After it the pid may belong to another process,
    // so reaped() guards every later signal.
    if (!reaped_) reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return reaped_;
  }

  std::string log_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

NetnsBridge::NetnsBridge(const Netns& from, std::uint16_t port, const Netns& to, std::uint16_t target_port)
    : socket_path_(dir_.file("bridge.sock")) {
  // sun_path must also hold a terminating NUL, so the path's length has to stay below its size.
  if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path))
    throw std::runtime_error("the bridge's socket path is too long for a Unix socket: " + socket_path_);
  far_ = std::make_unique<End>(to,
                               std::vector<std::string>{"UNIX-LISTEN:" + socket_path_ + ",fork",
                                                        "TCP:127.0.0.1:" + std::to_string(target_port) + ",nodelay"},
                               dir_.file("far.log"));
  // The far end must already be listening, since each connection the near end accepts connects
  // straight to the socket.
  if (!far_->wait_listening())
    throw std::runtime_error("the bridge's end in " + to.name() + " did not listen: " + far_->log());
  near_ = std::make_unique<End>(from,
                                std::vector<std::string>{"TCP-LISTEN:" + std::to_string(port) +
                                                             ",bind=127.0.0.1,fork,reuseaddr,nodelay",
                                                         "UNIX-CONNECT:" + socket_path_},
                                dir_.file("near.log"));
  const std::optional<std::string> address = near_->wait_listening();
  const auto colon = address ? address->rfind(':') : std::string::npos;
  if (colon == std::string::npos)
    throw std::runtime_error("the bridge's end in " + from.name() + " did not listen: " + near_->log());
  port_ = static_cast<std::uint16_t>(std::stoul(address->substr(colon + 1)));
}

// Members go in reverse order: the near end first, then the far end, then the temporary folder
// holding the socket and logs.
NetnsBridge::~NetnsBridge() = default;

void NetnsBridge::freeze() {
  near_->signal(SIGSTOP);
  far_->signal(SIGSTOP);
}

void NetnsBridge::thaw() {
  // Resumed in the reverse order of freeze(), so the far end runs again before the listener passes
  // data to it.
  far_->signal(SIGCONT);
  near_->signal(SIGCONT);
}

std::string NetnsBridge::log() const {
  return "in the target's namespace:\n" + (far_ ? far_->log() : "") + "\nat the listener:\n" +
         (near_ ? near_->log() : "");
}

}  // namespace zorvane::test
