#pragma once
// Which relay the modes talk to, and how its certificate is trusted.
//
// Without a pin, a relay is trusted as any TLS server is: a chain to one of
// the system's roots, and the relay's name (or IP address) in its
// certificate. With a pin, which the user pasted, exactly the relay whose
// certificate carries the pinned key is accepted: no chain, name or dates
// are looked at, so a relay on a bare IP address or with a certificate of
// its own making works, and no system root is needed. Nothing here ever
// learns a pin by itself.
//
// Threading: a RelayTrust is shared by the connections of one run, which may
// fail on any of the run's threads; its one mutable member is atomic.

#include <atomic>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

struct RelayTarget {
  std::string base = std::string(RELAY_BASE);  // wss://host or wss://host:port
  std::string pin{};                           // "sha256:" + 64 hex digits; empty: roots and name
};

struct RelayTrust {
  std::string pin;
  AppState state;  // where a mismatch is logged
  std::atomic<bool> mismatch_logged{false};
};
// Null: the system's roots and the relay's name.
using RelayTrustPtr = std::shared_ptr<RelayTrust>;

// Null for an empty pin.
RelayTrustPtr make_relay_trust(const std::string& pin, AppState state);

// A connection met a certificate whose key is not the pinned one (`presented`
// is its pin, empty when it had none). The first of a run of such failures
// logs "中继证书不匹配：" with both pins; the next ones stay quiet until a
// connection has matched again.
void report_pin_mismatch(RelayTrust& trust, const std::string& presented);
void report_pin_match(RelayTrust& trust);

}  // namespace zorvane
