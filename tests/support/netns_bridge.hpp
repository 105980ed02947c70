#pragma once
// Joins 127.0.0.1:PORT inside one network namespace to a listener at
// 127.0.0.1:TARGET inside another, through a Unix socket in a folder of the
// bridge's own and nothing else (no veth, no address beyond loopback), so a
// namespace reaches exactly the ports a test bridged into it:
//   in `to`:   socat UNIX-LISTEN:DIR/bridge.sock,fork TCP:127.0.0.1:TARGET
//   in `from`: socat TCP-LISTEN:PORT,bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:DIR/bridge.sock
// Each socat runs in a process group of its own, led by the pid we started:
// the destructor ends each group by that pid, so connections still open
// through the bridge end with it (socat serves each in a forked child that
// would outlive its parent). The ends also leave when the thread that made
// the bridge exits (parent-death signal): make it on the test's main thread.
// Declare the bridge after both namespaces, so that it goes first.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace zorvane::test {

class NetnsBridge {
 public:
  // `port` 0: a free port inside `from`. Throws std::runtime_error, with
  // socat's messages, when either end does not listen.
  NetnsBridge(const Netns& from, std::uint16_t port, const Netns& to, std::uint16_t target_port);
  ~NetnsBridge();
  NetnsBridge(const NetnsBridge&) = delete;
  NetnsBridge& operator=(const NetnsBridge&) = delete;

  // Where the bridge listens inside `from` (127.0.0.1).
  std::uint16_t port() const { return port_; }
  const std::string& socket_path() const { return socket_path_; }
  // What both socats have logged (connections, errors), for failure messages.
  std::string log() const;

  // The link goes silent without a FIN, as when a NAT entry is dropped or a
  // laptop's lid is closed: every process of both ends (the listeners and
  // each child they forked for a connection) is stopped with SIGSTOP, so
  // that nothing passes and nothing is closed. thaw() sends SIGCONT; the
  // destructor thaws before it ends them. Use Frozen for a scope.
  void freeze();
  void thaw();

  class End;

 private:
  TempDir dir_;
  std::string socket_path_;
  std::unique_ptr<End> far_;   // beside the target, in `to`
  std::unique_ptr<End> near_;  // the listener in `from`
  std::uint16_t port_ = 0;
};

// A bridge frozen for a scope, thawed at its end whatever happened.
class Frozen {
 public:
  explicit Frozen(NetnsBridge& bridge) : bridge_(bridge) { bridge_.freeze(); }
  ~Frozen() { bridge_.thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  NetnsBridge& bridge_;
};

}  // namespace zorvane::test
