/*
 * Makes the run's shared RelayTrust (null for an empty pin) and keeps mismatch logging to one line
 * until a later match clears the flag.
 */
#include "link/relay_trust.hpp"

#include "app/event_log.hpp"

namespace zorvane {

RelayTrustPtr make_relay_trust(const std::string& pin, AppState state) {
  if (pin.empty()) return nullptr;
  auto trust = std::make_shared<RelayTrust>();
  trust->pin = pin;
  trust->state = std::move(state);
  return trust;
}

void report_pin_mismatch(RelayTrust& trust, const std::string& presented) {
  // exchange returns the old value, so only the caller that flips the flag from false logs.
  if (trust.mismatch_logged.exchange(true)) return;
  push_log(trust.state, "中继证书不匹配：应为 " + trust.pin + "，收到 " + (presented.empty() ? "（无证书）" : presented));
}

void report_pin_match(RelayTrust& trust) { trust.mismatch_logged.store(false); }

}  // namespace zorvane
