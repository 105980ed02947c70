#pragma once
// The development relay as a child process of a test, on a free loopback port.
// The relay prints one JSON event per line; the EventChild that runs it
// collects them, and tests wait on them with a deadline. The object owns the
// child: the destructor stops it by pid and waits for it.
//
// Event lines (members as the relay writes them):
//   {"event":"listening","port":N}
//   {"event":"request","id":N,"method":"GET","target":"/?...","upgrade":bool,"resumed":bool,
//    "headers":{lower-case name: value}}   (resumed: the TLS handshake resumed a session)
//   {"event":"refused","id":N,"status":401}
//   {"event":"open","id":N,"role":"agent","query":{decoded parameters}}
//   {"event":"message","id":N,"kind":"text"|"binary","size":n[,"text":"..."]}
//   {"event":"control","id":N,"kind":"ping"|"pong"|"close","payload":"..."}
//   {"event":"ack","id":N,"deviceId":"...","remotePort":<JSON, absent with --ack-port none>}
//   {"event":"joined"|"target-failed"|"target-closed","id":N,...}
//   {"event":"script-done","id":N} / {"event":"script-failed","id":N,"item":"...","detail":"..."}
//   {"event":"closed","id":N,"how":"close-frame"|"eof"|"error","detail":"..."}
//   {"event":"tls-failed","detail":"..."}

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/event_child.hpp"

namespace zorvane::test {

struct RelayOptions {
  std::string token = "test-token";
  std::uint16_t port = 0;          // 0 = a free port
  std::string cert = "localhost";  // stem in ZORVANE_TEST_CERTS: localhost, untrusted, wronghost, expired, ...
  // Every member has an initializer so that tests may name only the ones
  // they set (designated initializers) without -Wmissing-field-initializers.
  std::string target{};                   // host:port that adb-client connections are joined to
  std::vector<std::string> extra_args{};  // misbehaviour options, passed through as they are
};

// Options with the test token, joined to `target`, with misbehaviour options.
RelayOptions relay_options(std::string target = {}, std::vector<std::string> extra_args = {});

// Matches events named `name` whose members include every member of `fields`
// with an equal value, e.g. relay_event("ack", {{"deviceId", "emu-1"}}).
inline EventMatch relay_event(std::string name, nlohmann::json fields = nlohmann::json::object()) {
  return event_named(std::move(name), std::move(fields));
}

class RelayProcess {
 public:
  // Starts the relay and waits until it listens; throws std::runtime_error
  // (with the relay's stderr) when it does not.
  explicit RelayProcess(RelayOptions options = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "wss://localhost:PORT"
  pid_t pid() const { return child_->pid(); }

  std::vector<nlohmann::json> events() const;
  // True as soon as some event matches; false when `timeout` passes (or the
  // relay has exited) first.
  bool wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const;
  std::size_t count_events(const EventMatch& match) const;
  // The count once it has reached `at_least` (or `timeout` has passed): the
  // relay writes its record as things happen, and the test reads it a little
  // later, so a count taken right after the fact can still be short.
  std::size_t wait_for_count(const EventMatch& match, std::size_t at_least,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string stderr_text() const;

  // SIGKILL now, and waits for the child to go (for relay-dies tests).
  void kill();
  // Stops the relay and starts a new one on the same port with `options`
  // (their port is ignored). The events start over with the new process.
  void restart_with(RelayOptions options);

 private:
  void start(RelayOptions options);

  std::unique_ptr<EventChild> child_;
  std::uint16_t port_ = 0;
};

// Points OpenSSL's default verify paths of this test process at the test CA
// (SSL_CERT_FILE=<certs>/ca.pem, SSL_CERT_DIR unset). Call before any TLS
// connection of the test binary is made.
void trust_test_ca();

// Path of a file made by the certificate script, e.g. test_cert_path("ca.pem").
std::string test_cert_path(const std::string& name);

// The pin of the certificate in a PEM file (its first), e.g.
// test_cert_pin(test_cert_path("localhost.pem")); empty when it cannot be read.
std::string test_cert_pin(const std::string& pem_file);

}  // namespace zorvane::test
