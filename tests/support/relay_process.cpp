/*
 * Runs the development relay as an EventChild and provides the test certificate helpers. start
 * turns RelayOptions into command-line flags, launches the child, and waits for its "listening"
 * event to learn the bound port. restart_with replaces the child on that same port, and the event
 * queries forward to the current child. The helpers resolve paths under ZORVANE_TEST_CERTS,
 * compute a pin from a PEM file, and point OpenSSL's default trust at the test CA through
 * environment variables.
 */
#include "support/relay_process.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "app/certificate_pin.hpp"
#include "support/wait.hpp"

namespace zorvane::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);

std::string certs_dir() { return ZORVANE_TEST_CERTS; }

}  // namespace

RelayOptions relay_options(std::string target, std::vector<std::string> extra_args) {
  // Members that are not named keep their defaults, including the test token and port 0.
  return RelayOptions{.target = std::move(target), .extra_args = std::move(extra_args)};
}

std::string test_cert_path(const std::string& name) { return certs_dir() + "/" + name; }

std::string test_cert_pin(const std::string& pem_file) {
  FILE* file = std::fopen(pem_file.c_str(), "r");
  if (file == nullptr) return {};
  // Only the first certificate in the file is read.
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  const std::string pin = certificate_pin(cert);
  X509_free(cert);
  return pin;
}

// This changes the process environment, so it affects only TLS contexts that load their default
// verify paths after this call.
void trust_test_ca() {
  ::setenv("SSL_CERT_FILE", test_cert_path("ca.pem").c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

RelayProcess::RelayProcess(RelayOptions options) { start(std::move(options)); }

RelayProcess::~RelayProcess() = default;

void RelayProcess::start(RelayOptions options) {
  // A cert containing '/' is taken as a path stem as it is; any other is looked up in the test
  // certificate directory.
  const std::string stem =
      options.cert.find('/') != std::string::npos ? options.cert : test_cert_path(options.cert);
  std::vector<std::string> args = {ZORVANE_RELAY_BIN, "--cert", stem + ".pem", "--key", stem + ".key",
                                   "--token", options.token, "--port", std::to_string(options.port)};
  if (!options.target.empty()) {
    args.push_back("--target");
    args.push_back(options.target);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  child_ = std::make_unique<EventChild>(std::move(args), false);
  const auto listening = child_->wait_for(event_named("listening"), START_TIMEOUT);
  if (!listening) {
    child_->stop(SIGKILL);
    // stderr_text reads from child_, which is still set at this point.
    throw std::runtime_error("the relay did not start listening; its stderr:\n" + stderr_text());
  }
  // Gives 0 if the event has no "port" member.
  port_ = listening->value("port", std::uint16_t{0});
}

void RelayProcess::kill() { child_->stop(SIGKILL); }

void RelayProcess::restart_with(RelayOptions options) {
  child_->stop(SIGTERM);
  // The old child is destroyed before the new one starts on its port.
  child_.reset();
  // Any port given in `options` is replaced by the current one.
  options.port = port_;
  start(std::move(options));
}

std::string RelayProcess::base() const { return "wss://localhost:" + std::to_string(port_); }

std::vector<nlohmann::json> RelayProcess::events() const { return child_->events(); }

bool RelayProcess::wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const {
  return child_->wait_for_event(match, timeout);
}

std::size_t RelayProcess::count_events(const EventMatch& match) const { return child_->count_events(match); }

std::size_t RelayProcess::wait_for_count(const EventMatch& match, std::size_t at_least,
                                         std::chrono::milliseconds timeout) const {
  // The count is taken again after the wait, so on timeout it can be below `at_least`.
  wait_until([&] { return count_events(match) >= at_least; }, timeout);
  return count_events(match);
}

std::string RelayProcess::stderr_text() const { return child_->stderr_text(); }

}  // namespace zorvane::test
