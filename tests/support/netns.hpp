#pragma once
// Several machines on one host, for tests: each a network namespace of the
// test's own, with nothing in it but its loopback (up). Needs root.
//
// A namespace is held by a child process (`unshare -n`), started and ended by
// pid; the object also keeps a descriptor of it. A thread of the test moves
// into it for a scope (NetnsScope): everything the existing fixtures do there
// (free ports, listeners, connections, the processes they start and the
// threads those start) happens inside, so a fixture constructed in the scope
// lives in the namespace. Only the calling thread moves: a fixture's method
// that opens sockets or starts programs (adb_at, AdbServer::adb,
// RelayProcess::restart_with, the control page's requests) must be called in
// the scope too, and so must its destructor when it runs a program (AdbServer
// runs `adb kill-server`): InNetns<T> does both for one object.
//
// Teardown: the destructor first stops every adb server still running in the
// namespace with `adb kill-server` inside it (an adb server is a daemon: it
// would keep the namespace, and its port, alive after the holder has gone),
// then ends by pid whatever else is left in it, then the holder.
//
// Three machines, declared in this order so that each thing goes before what
// it stands on:
//   Netns relay_ns("relay"), host_ns("device host"), client_ns("client");
//   InNetns<RelayProcess> relay(relay_ns, options);
//   InNetns<FakeDeviceProcess> devices(host_ns, FakeDeviceOptions{.count = 2});
//   InNetns<AdbServer> adb(host_ns);
//   NetnsBridge host_to_relay(host_ns, 8443, relay_ns, relay->port());
//   NetnsBridge client_to_relay(client_ns, 8443, relay_ns, relay->port());
//   adb.with([&](AdbServer& s) { return s.connect(devices->port(0), devices->model(0)); });

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/child_process.hpp"
#include "support/event_child.hpp"

namespace zorvane::test {

class Netns {
 public:
  // `name` only labels messages ("relay", "device host", ...). Throws
  // std::runtime_error when the namespace cannot be made (not root, no
  // `unshare` or `ip`).
  explicit Netns(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // The holder's pid, for `nsenter -t PID -n`.
  pid_t pid() const { return holder_.pid(); }
  // A descriptor of the namespace (setns), valid for the object's life.
  int fd() const { return fd_; }

  // Runs `program` inside (nsenter -t PID -n), e.g. run("ip", {"-o", "link"}).
  ChildOutput run(const std::string& program, const std::vector<std::string>& args) const;

  // The processes in the namespace, in pid order, but not the holder nor
  // the test process itself; processes that have exited (zombies) are no
  // longer in it.
  std::vector<pid_t> processes() const;

  // What the destructor does first, for a test that wants to see it done:
  // `adb kill-server` inside for each adb server in the namespace, waiting
  // until each has gone. False when one did not go in time.
  bool stop_adb_servers() const;

 private:
  std::string name_;
  EventChild holder_;
  int fd_ = -1;
};

// Moves the calling thread into `ns` until the scope ends, then back to the
// namespace it was in (scopes nest). Threads and processes the thread starts
// meanwhile start inside and stay there. Throws std::runtime_error when the
// move fails; failing to move back ends the process, since every later
// socket of the thread would open in the wrong namespace.
class NetnsScope {
 public:
  explicit NetnsScope(const Netns& ns);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

 private:
  int back_ = -1;
};

// Calls `f()` with the calling thread inside `ns`, and returns what it returns.
template <class F>
decltype(auto) in_netns(const Netns& ns, F&& f) {
  const NetnsScope inside(ns);
  return std::forward<F>(f)();
}

// One fixture that lives in a namespace: constructed and destroyed with the
// thread inside it, and used inside through with(). For tests that hold
// fixtures of several namespaces at once, where one scope cannot span them.
// Declare it after the Netns, so that it goes first.
template <class T>
class InNetns {
 public:
  template <class... Args>
  explicit InNetns(const Netns& ns, Args&&... args) : ns_(ns) {
    const NetnsScope inside(ns_);
    object_ = std::make_unique<T>(std::forward<Args>(args)...);
  }
  ~InNetns() {
    const NetnsScope inside(ns_);
    object_.reset();
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

  // f(object) with the calling thread inside the namespace.
  template <class F>
  decltype(auto) with(F&& f) {
    const NetnsScope inside(ns_);
    return std::forward<F>(f)(*object_);
  }
  // The object itself, for what touches no network (a port, a pid, events).
  T& operator*() { return *object_; }
  T* operator->() { return object_.get(); }
  const Netns& netns() const { return ns_; }

 private:
  const Netns& ns_;
  std::unique_ptr<T> object_;
};

}  // namespace zorvane::test
