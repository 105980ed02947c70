#pragma once
// Grants held by the relay: each names one device (its owner's token digest
// and device id) and is reached by a code of which only the digest is kept,
// in memory and in the state file. A grant that was revoked or ran out is
// kept a while as such, so that a connection with its code hears why it is
// refused rather than a plain "wrong code". No I/O here; times are seconds
// since the epoch, given by the caller.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_server/port_table.hpp"
#include "relay_server/token_list.hpp"
#include "wire/grant_messages.hpp"

namespace zorvane::kit {
struct ServerConnection;
}

namespace zorvane::relay_server {

// Live grants one device may have at once.
constexpr std::size_t GRANTS_PER_DEVICE = 100;
// How long a revoked or expired grant is still told apart from a wrong code.
constexpr std::int64_t ENDED_GRANT_KEPT_SECONDS = 30 * 24 * 3600;

enum class GrantState { live, revoked, expired };
const char* grant_state_name(GrantState state);  // "live", "revoked", "expired"

struct Grant {
  TokenDigest code;  // the digest of the code
  DeviceKey key;
  std::int64_t made = 0;
  std::int64_t expires = 0;
  std::int64_t last_use = 0;  // 0: never
  std::string last_address{};
  GrantState state = GrantState::live;
  std::int64_t ended = 0;  // when it was revoked or ran out
  std::string id() const { return short_hash(code); }
};

// A connection opened with a grant: its client side, and once paired the
// device's data connection that carries it.
struct GrantConnection {
  std::weak_ptr<kit::ServerConnection> client;
  std::weak_ptr<kit::ServerConnection> data;
};

enum class MakeOutcome { made, too_many };

class Grants {
 public:
  // A new live grant for `key`, reached by the code whose digest is given.
  MakeOutcome make(const DeviceKey& key, const TokenDigest& code, std::int64_t now, std::int64_t seconds);
  // The grant with that digest, whatever its state; a live one past its
  // expiry is reported as expired.
  std::optional<Grant> find(const TokenDigest& code, std::int64_t now) const;
  // The live grant of `key` with that id, revoked now. Null when there is none.
  const Grant* revoke(const DeviceKey& key, const std::string& id, std::int64_t now);
  // Live grants whose time has come, marked expired. Also forgets ended
  // grants older than ENDED_GRANT_KEPT_SECONDS.
  std::vector<Grant> expire_due(std::int64_t now);
  // The soonest expiry of a live grant, if any.
  std::optional<std::int64_t> next_expiry() const;
  void used(const TokenDigest& code, std::int64_t now, const std::string& address);

  std::size_t live_count(const DeviceKey& key) const;
  std::vector<wire::GrantInfo> live_of(const DeviceKey& key) const;  // soonest expiry first
  // Every grant, live and ended, for the state file.
  std::vector<Grant> all() const;
  // False (nothing changed) when its digest is taken already.
  bool insert(const Grant& grant);

  // Connections opened with a grant, ended when it ends. False, and nothing
  // kept, when the grant is no longer live: the caller ends the connection.
  bool attach(const TokenDigest& code, GrantConnection connection);
  // The connections of that grant, forgotten here.
  std::vector<GrantConnection> detach_all(const TokenDigest& code);

 private:
  std::map<TokenDigest, Grant> grants_;
  std::map<TokenDigest, std::vector<GrantConnection>> connections_;
};

}  // namespace zorvane::relay_server
