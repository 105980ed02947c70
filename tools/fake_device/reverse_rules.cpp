// The answers follow what adb 29's client and server take from a device: its
// own OKAY after a forward (plus the port for tcp:0) and after a killforward,
// a bare length-prefixed list for list-forward (the server's OKAY stands in
// front of it; an OKAY of the device's there is read as a length), and FAIL
// with a message the client prints after "adb: error: ".

#include "fake_device/reverse_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace zorvane::fake_device {
namespace {

constexpr std::string_view OKAY = "OKAY";

std::string length_prefixed(std::string_view text) {
  char length[8];
  std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(text.size()));
  return std::string(length) + std::string(text);
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

class AnswerService final : public Service {
 public:
  explicit AnswerService(std::string answer) : answer_(std::move(answer)) {}
  void input(std::string_view) override {}
  bool holding_input() const override { return false; }
  void output(std::string& out, std::size_t max) override {
    const std::size_t n = std::min(max, answer_.size() - sent_);
    out.append(answer_, sent_, n);
    sent_ += n;
  }
  bool finished() const override { return sent_ == answer_.size(); }

 private:
  std::string answer_;
  std::size_t sent_ = 0;
};

// Closes the listener first: whoever hears of the end may try the port at
// once.
void end_rule(ReverseRule& rule, std::string_view why, ReverseHost& host) {
  rule.listener.reset();
  host.rule_ended(rule, why);
}

}  // namespace

std::optional<DeviceSide> parse_device_side(std::string_view text) {
  DeviceSide side;
  if (consume(text, "tcp:")) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), side.port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    side.tcp = true;
    return side;
  }
  // The name goes into a sockaddr_un's 108 bytes after a NUL, and Asio keeps
  // one more byte free.
  if (consume(text, "localabstract:") && !text.empty() && text.size() <= 106 &&
      text.find('\0') == std::string_view::npos) {
    side.abstract_name = std::string(text);
    return side;
  }
  return std::nullopt;
}

std::string fail_answer(std::string_view message) { return "FAIL" + length_prefixed(message); }

std::optional<std::string> ReverseRules::request(std::string_view service, std::uint64_t connection,
                                                 std::string_view label, ReverseHost& host) {
  while (!service.empty() && service.back() == '\0') service.remove_suffix(1);
  const std::string_view whole = service;
  if (!consume(service, "reverse:")) return std::nullopt;

  if (service == "list-forward") {
    std::string list;
    for (const ReverseRule& rule : rules_) list += rule.label + " " + rule.device_side + " " + rule.host_side + "\n";
    return length_prefixed(list);
  }
  if (service == "killforward-all") {
    // Every rule, whoever set it: a device keeps one set for all its hosts.
    std::vector<ReverseRule> ending = std::move(rules_);
    rules_.clear();
    for (ReverseRule& rule : ending) end_rule(rule, "killforward-all", host);
    return std::string(OKAY);
  }
  if (consume(service, "killforward:")) {
    const auto it = std::find_if(rules_.begin(), rules_.end(),
                                 [&](const ReverseRule& rule) { return rule.device_side == service; });
    if (it == rules_.end()) {
      const std::string message = "listener '" + std::string(service) + "' not found";
      host.refused(connection, whole, message);
      return fail_answer(message);
    }
    ReverseRule ending = std::move(*it);
    rules_.erase(it);
    end_rule(ending, "killforward", host);
    return std::string(OKAY);
  }
  if (consume(service, "forward:")) return forward(whole, service, connection, label, host);
  return std::nullopt;
}

std::string ReverseRules::forward(std::string_view request, std::string_view rest, std::uint64_t connection,
                                  std::string_view label, ReverseHost& host) {
  const auto refuse = [&](const std::string& message) {
    host.refused(connection, request, message);
    return fail_answer(message);
  };
  const bool no_rebind = consume(rest, "norebind:");
  const std::size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos || semicolon == 0 || semicolon + 1 == rest.size())
    return refuse("bad forward: " + std::string(rest));
  const std::string_view device_text = rest.substr(0, semicolon);
  const std::string_view host_side = rest.substr(semicolon + 1);
  const auto side = parse_device_side(device_text);
  if (!side) return refuse("cannot bind listener: unsupported socket specification '" + std::string(device_text) + "'");

  const auto existing = std::find_if(rules_.begin(), rules_.end(),
                                     [&](const ReverseRule& rule) { return rule.device_side == device_text; });
  if (existing != rules_.end()) {
    if (no_rebind) return refuse("cannot rebind existing socket");
    // The listener stays; only where it leads changes.
    existing->host_side = std::string(host_side);
    existing->connection = connection;
    existing->label = std::string(label);
    host.rule_set(*existing, true);
    return std::string(OKAY);
  }

  std::string error;
  auto listener = host.listen(*side, error);
  if (!listener) return refuse("cannot bind listener: " + error);
  const bool chosen_port = side->tcp && side->port == 0;
  ReverseRule rule{chosen_port ? "tcp:" + std::to_string(listener->port()) : std::string(device_text),
                   std::string(host_side), connection, std::string(label), std::move(listener)};
  const std::string answer =
      chosen_port ? std::string(OKAY) + length_prefixed(std::to_string(rule.listener->port())) : std::string(OKAY);
  rules_.push_back(std::move(rule));
  host.rule_set(rules_.back(), false);
  return answer;
}

void ReverseRules::connection_ended(std::uint64_t connection, ReverseHost& host) {
  std::vector<ReverseRule> ending;
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (it->connection == connection) {
      ending.push_back(std::move(*it));
      it = rules_.erase(it);
    } else {
      ++it;
    }
  }
  for (ReverseRule& rule : ending) end_rule(rule, "transport closed", host);
}

const ReverseRule* ReverseRules::rule_of(const ReverseListener* listener) const {
  for (const ReverseRule& rule : rules_)
    if (rule.listener.get() == listener) return &rule;
  return nullptr;
}

std::unique_ptr<Service> make_answer_service(std::string answer) {
  return std::make_unique<AnswerService>(std::move(answer));
}

}  // namespace zorvane::fake_device
