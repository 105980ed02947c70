#pragma once
// zorvane-relay, the product relay, as a child process of a test on a free
// loopback port, with a tokens file of the test's own. Its event lines are
// read as the development relay's are (see relay_process.hpp); the object owns
// the child and stops it by pid.
//
// Event lines (members as the relay writes them; "token" is always a short
// hash, never a token):
//   {"event":"listening","address":"127.0.0.1","port":N,"tokens":n,"devices":n,"portsPerToken":n,
//    "portIdleDays":n,"idlePingSeconds":n,"carryPingSeconds":n,"connectionsPerAddress":n,"tokenFailures":n}
//   {"event":"tls-failed","address":"...","detail":"..."}
//   {"event":"answered","id":N,"method":"GET","address":"...","status":200[,"token":"...","devices":n]
//    [,"slowed":bool]}                                            the device page
//   {"event":"refused","id":N,"role":"...","status":401,"reason":"...","token":"ab12cd34","address":"...",
//    "slowed":bool}  (upgrades; "slowed" with 401 only; after an upgrade, refusals carry no status)
//   {"event":"limit","limit":"connections-per-address","address":"...","value":n}
//   {"event":"limit","limit":"ports-per-token","value":n,"token":"..."}
//   {"event":"port-released","port":P,"deviceId":"...","token":"...","lastSeen":s,"reason":"..."}
//   {"event":"certificate-reloaded","cause":"SIGHUP"|"file changed","cert":"..."}
//   {"event":"certificate-kept","cause":"...","reason":"..."}
//   {"event":"open","id":N,"role":"agent"|"adb-agent"|"adb-client","deviceId":"...","token":"...",
//    "address":"..."[,"port":P]}
//   {"event":"registered","id":N,"deviceId":"...","model":"...","port":P,"new":bool,"token":"..."}
//   {"event":"agent-replaced","id":old,"by":new,"deviceId":"...","token":"..."}
//   {"event":"unregistered","id":N,"deviceId":"...","port":P,"token":"...","closedReady":n}
//   {"event":"ready","id":N,"deviceId":"...","token":"...","ready":n}
//   {"event":"carry-request","id":agent,"client":N,"deviceId":"...","port":P,"token":"..."}
//   {"event":"paired","client":N,"data":M,"deviceId":"...","port":P,"token":"..."}
//   {"event":"carry-failed","id":N,"deviceId":"...","port":P,"message":"device host offline","token":"..."}
//   {"event":"carry-ended","client":N,"data":M,"deviceId":"...","port":P,"toDevice":bytes,"toClient":bytes,
//    "endedBy":"client"|"device"}
//   {"event":"closed","id":N,"role":"...","how":"close-frame"|"eof"|"error","detail":"..."}
//   {"event":"state-failed","path":"...","detail":"..."}

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "support/event_child.hpp"
#include "support/temp_dir.hpp"

namespace zorvane::test {

struct ProductRelayOptions {
  std::vector<std::string> tokens{"test-token"};  // written to the tokens file, one a line
  std::string state_file{};                       // --state FILE; empty: none
  std::string cert{"localhost"};                  // stem in ZORVANE_TEST_CERTS
  // Files used as they are instead of copies of the stem's pair, so that a
  // test can replace them under the running relay.
  std::string cert_file{};
  std::string key_file{};
  std::vector<std::string> more_args{};  // e.g. {"--idle-ping-seconds", "1"}
  // Set: the relay runs with this config file and more_args alone (listening
  // where the file says; none of the above applies).
  std::string config_file{};
  std::string program = ZORVANE_PRODUCT_RELAY_BIN;  // another build of it, e.g. a package's
};

class ProductRelayProcess {
 public:
  // Starts the relay on 127.0.0.1, port 0 (or as its config file says), and
  // waits until it listens; throws
  // std::runtime_error (with the relay's stderr) when it does not.
  explicit ProductRelayProcess(ProductRelayOptions options = {});
  ~ProductRelayProcess();
  ProductRelayProcess(const ProductRelayProcess&) = delete;
  ProductRelayProcess& operator=(const ProductRelayProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "wss://localhost:PORT"

  std::vector<nlohmann::json> events() const;
  bool wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const;
  std::optional<nlohmann::json> wait_for(const EventMatch& match, std::chrono::milliseconds timeout) const;
  std::size_t count_events(const EventMatch& match) const;
  // Everything the relay wrote so far, stdout (as its event lines) and stderr,
  // including the output of processes before a restart.
  std::string output() const;

  pid_t pid() const;

  // `signal` (SIGTERM unless told), then a new relay on the same port with
  // the same files.
  void restart(int signal = SIGTERM);

 private:
  void start(std::uint16_t port);
  void wait_listening();

  ProductRelayOptions options_;
  TempDir dir_;
  std::unique_ptr<EventChild> child_;
  std::string earlier_output_;
  std::uint16_t port_ = 0;
};

// Runs zorvane-relay with `args` (no others) until it exits.
ChildOutput run_product_relay(const std::vector<std::string>& args);

}  // namespace zorvane::test
