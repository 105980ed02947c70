/*
 * Runs zorvane-relay as an EventChild and tracks the port it listens on. The constructor writes
 * the tokens file into the object's own temporary directory. start then builds the command line,
 * either around a given config file or from generated flags, and wait_listening blocks until the
 * "listening" event to read the actual port. restart stops the child, keeps its output so far, and
 * starts a new one on the saved port with the same files. The event queries forward to whichever
 * child is current.
 */
#include "support/product_relay_process.hpp"

#include <signal.h>

#include <stdexcept>

#include "support/relay_process.hpp"

namespace zorvane::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(30);

}  // namespace

ProductRelayProcess::ProductRelayProcess(ProductRelayOptions options) : options_(std::move(options)) {
  std::string tokens;
  // One token per line, each ending in a newline.
  for (const std::string& token : options_.tokens) tokens += token + "\n";
  write_file(dir_.file("tokens"), tokens);
  // Port 0 lets the relay's bind pick a free port, which wait_listening then reads back.
  start(0);
}

ProductRelayProcess::~ProductRelayProcess() = default;

void ProductRelayProcess::start(std::uint16_t port) {
  // With a config file, none of the listen, certificate, tokens or state flags are passed.
  if (!options_.config_file.empty()) {
    std::vector<std::string> args = {options_.program, "--config", options_.config_file};
    args.insert(args.end(), options_.more_args.begin(), options_.more_args.end());
    child_ = std::make_unique<EventChild>(std::move(args), false);
    wait_listening();
    return;
  }
  const std::string stem = test_cert_path(options_.cert);
  // Without explicit files, the stem's .pem and .key pair under the test certificate directory is
  // used.
  const std::string cert = options_.cert_file.empty() ? stem + ".pem" : options_.cert_file;
  const std::string key = options_.key_file.empty() ? stem + ".key" : options_.key_file;
  // An empty config file: whatever /etc holds on this machine stays out.
  write_file(dir_.file("relay.conf"), "");
  std::vector<std::string> args = {options_.program, "--config", dir_.file("relay.conf"), "--listen",
                                   "127.0.0.1:" + std::to_string(port), "--cert", cert, "--key", key, "--tokens",
                                   dir_.file("tokens")};
  args.insert(args.end(), options_.more_args.begin(), options_.more_args.end());
  // --state goes after more_args.
  if (!options_.state_file.empty()) {
    args.push_back("--state");
    args.push_back(options_.state_file);
  }
  child_ = std::make_unique<EventChild>(std::move(args), false);
  wait_listening();
}

void ProductRelayProcess::wait_listening() {
  const auto listening = child_->wait_for(event_named("listening"), START_TIMEOUT);
  if (!listening) {
    // The relay is killed at once, and its stderr is put into the exception.
    child_->stop(SIGKILL);
    throw std::runtime_error("zorvane-relay did not start listening; its stderr:\n" + child_->stderr_text());
  }
  // Gives 0 if the event has no "port" member.
  port_ = listening->value("port", std::uint16_t{0});
}

pid_t ProductRelayProcess::pid() const { return child_->pid(); }

void ProductRelayProcess::restart(int signal) {
  child_->stop(signal);
  // The earlier text is included in output(), so earlier_output_ accumulates the output of every
  // process across restarts.
  earlier_output_ = output();
  // Reusing port_ keeps base() and port() valid for clients across the restart.
  start(port_);
}

std::string ProductRelayProcess::base() const { return "wss://localhost:" + std::to_string(port_); }

std::vector<nlohmann::json> ProductRelayProcess::events() const { return child_->events(); }

bool ProductRelayProcess::wait_for_event(const EventMatch& match, std::chrono::milliseconds timeout) const {
  return child_->wait_for_event(match, timeout);
}

std::optional<nlohmann::json> ProductRelayProcess::wait_for(const EventMatch& match,
                                                            std::chrono::milliseconds timeout) const {
  return child_->wait_for(match, timeout);
}

std::size_t ProductRelayProcess::count_events(const EventMatch& match) const {
  return child_->count_events(match);
}

std::string ProductRelayProcess::output() const {
  std::string text = earlier_output_;
  // Events are written as compact JSON, one per line, and all stderr text comes after them.
  for (const nlohmann::json& event : child_->events()) text += event.dump() + "\n";
  return text + child_->stderr_text();
}

ChildOutput run_product_relay(const std::vector<std::string>& args) {
  return run_program(ZORVANE_PRODUCT_RELAY_BIN, args);
}

}  // namespace zorvane::test
