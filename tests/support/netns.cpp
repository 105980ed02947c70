#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/adb_server.hpp"
#include "support/child_pids.hpp"
#include "support/netns_processes.hpp"
#include "support/wait.hpp"

namespace zorvane::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);
// An adb server leaves within a second of kill-server when idle; a busy
// machine may take much longer.
constexpr auto ADB_STOP_TIMEOUT = std::chrono::seconds(30);
constexpr auto LEFTOVER_TIMEOUT = std::chrono::seconds(10);

// The holder brings loopback up, says so, and then waits on its input, a
// socket the test holds: it also leaves by itself when the test process goes.
std::vector<std::string> holder_command() {
  const std::string unshare = find_on_path("unshare");
  if (unshare.empty()) throw std::runtime_error("no `unshare` on PATH (util-linux)");
  return {unshare, "--net", "--", "/bin/sh", "-c", R"(ip link set lo up && echo '{"event":"ready"}' && exec cat)"};
}

bool all_gone(const std::vector<pid_t>& pids, int ns_fd) {
  return std::none_of(pids.begin(), pids.end(), [&](pid_t pid) { return in_netns(pid, ns_fd); });
}

// Whatever a test left in the namespace was started by the test (nothing
// else can enter it), and would keep the namespace alive after the holder.
void end_leftovers(const Netns& ns) {
  const std::vector<pid_t> left = ns.processes();
  if (left.empty()) return;
  for (const pid_t pid : left) ::kill(pid, SIGTERM);
  if (wait_until([&] { return all_gone(left, ns.fd()); }, LEFTOVER_TIMEOUT)) return;
  for (const pid_t pid : left)
    if (in_netns(pid, ns.fd())) ::kill(pid, SIGKILL);
  wait_until([&] { return all_gone(left, ns.fd()); }, LEFTOVER_TIMEOUT);
}

}  // namespace

Netns::Netns(std::string name) : name_(std::move(name)), holder_(holder_command(), true) {
  if (!holder_.wait_for_event(event_named("ready"), START_TIMEOUT)) {
    holder_.stop(SIGKILL);
    throw std::runtime_error("network namespace " + name_ + " did not come up: " + holder_.stderr_text());
  }
  const std::string path = "/proc/" + std::to_string(holder_.pid()) + "/ns/net";
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    holder_.stop(SIGKILL);
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(error));
  }
}

Netns::~Netns() {
  stop_adb_servers();
  end_leftovers(*this);
  holder_.stop(SIGTERM);
  ::close(fd_);
}

ChildOutput Netns::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-t", std::to_string(pid()), "-n", program};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("nsenter", all);
}

std::vector<pid_t> Netns::processes() const { return processes_in_netns(fd_, {pid(), ::getpid()}); }

bool Netns::stop_adb_servers() const {
  bool stopped = true;
  for (const pid_t pid : processes()) {
    if (command_of(pid) != "adb") continue;
    // An adb that listens nowhere is a client still running; it ends with
    // its server, or as a leftover.
    const std::vector<std::uint16_t> ports = listening_ports_of(pid, this->pid());
    if (ports.empty()) continue;
    {
      const NetnsScope inside(*this);
      for (const std::uint16_t port : ports) adb_at(port, {"kill-server"});
    }
    stopped = wait_until([&] { return !in_netns(pid, fd_); }, ADB_STOP_TIMEOUT) && stopped;
  }
  return stopped;
}

NetnsScope::NetnsScope(const Netns& ns) : back_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (back_ < 0) throw std::runtime_error(std::string("cannot open this thread's network namespace: ") + std::strerror(errno));
  if (::setns(ns.fd(), CLONE_NEWNET) != 0) {
    const int error = errno;
    ::close(back_);
    throw std::runtime_error("cannot enter network namespace " + ns.name() + ": " + std::strerror(error));
  }
}

NetnsScope::~NetnsScope() {
  if (::setns(back_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot return to the previous network namespace: %s\n", std::strerror(errno));
    std::abort();
  }
  ::close(back_);
}

}  // namespace zorvane::test
