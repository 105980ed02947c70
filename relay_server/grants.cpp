/*
 * Keeps grants in a map keyed by their code's digest, with a separate per-digest list of the
 * connections opened with each grant. make enforces the per-device limit on live grants. find
 * reports a grant past its time as expired without changing it; expire_due makes that change and
 * drops ended grants once their keep period has passed. attach refuses grants that are not live,
 * and detach_all removes a grant's list, so an ended grant's connections are handed out once.
 * Nothing here locks; the callers shown hold the relay's lock.
 */
#include "relay_server/grants.hpp"

#include <algorithm>

namespace zorvane::relay_server {

const char* grant_state_name(GrantState state) {
  switch (state) {
    case GrantState::live: return "live";
    case GrantState::revoked: return "revoked";
    case GrantState::expired: return "expired";
  }
  return "?";
}

MakeOutcome Grants::make(const DeviceKey& key, const TokenDigest& code, std::int64_t now, std::int64_t seconds) {
  // Only live grants count, so revoked or expired grants still kept for ENDED_GRANT_KEPT_SECONDS
  // do not use up the limit.
  if (live_count(key) >= GRANTS_PER_DEVICE) return MakeOutcome::too_many;
  grants_[code] = Grant{.code = code, .key = key, .made = now, .expires = now + seconds};
  return MakeOutcome::made;
}

std::optional<Grant> Grants::find(const TokenDigest& code, std::int64_t now) const {
  const auto it = grants_.find(code);
  if (it == grants_.end()) return std::nullopt;
  // Only the copy is marked; the stored grant stays live until expire_due runs.
  Grant grant = it->second;
  // The expiry task may not have run yet in this very second.
  if (grant.state == GrantState::live && grant.expires <= now) {
    grant.state = GrantState::expired;
    grant.ended = grant.expires;
  }
  return grant;
}

const Grant* Grants::revoke(const DeviceKey& key, const std::string& id, std::int64_t now) {
  for (auto& [code, grant] : grants_) {
    // Ids are short hashes of the digest, so the scan compares every live grant of the key, and
    // the first match is revoked.
    if (grant.state != GrantState::live || grant.key != key || grant.id() != id) continue;
    grant.state = GrantState::revoked;
    grant.ended = now;
    return &grant;
  }
  return nullptr;
}

std::vector<Grant> Grants::expire_due(std::int64_t now) {
  std::vector<Grant> due;
  for (auto it = grants_.begin(); it != grants_.end();) {
    Grant& grant = it->second;
    if (grant.state == GrantState::live && grant.expires <= now) {
      grant.state = GrantState::expired;
      // ended is taken from expires, not now, so the keep period counts from the expiry even when
      // the task runs late.
      grant.ended = grant.expires;
      due.push_back(grant);
    }
    // A grant whose expiry was long past, with ended + ENDED_GRANT_KEPT_SECONDS < now, can be
    // pushed to due and erased in the same pass; due keeps a copy of it. The erase does not touch
    // connections_.
    if (grant.state != GrantState::live && grant.ended + ENDED_GRANT_KEPT_SECONDS < now)
      it = grants_.erase(it);
    else
      ++it;
  }
  return due;
}

std::optional<std::int64_t> Grants::next_expiry() const {
  std::optional<std::int64_t> soonest;
  for (const auto& [code, grant] : grants_)
    if (grant.state == GrantState::live && (!soonest || grant.expires < *soonest)) soonest = grant.expires;
  return soonest;
}

void Grants::used(const TokenDigest& code, std::int64_t now, const std::string& address) {
  const auto it = grants_.find(code);
  // An unknown digest is ignored.
  if (it == grants_.end()) return;
  it->second.last_use = now;
  it->second.last_address = address;
}

std::size_t Grants::live_count(const DeviceKey& key) const {
  return static_cast<std::size_t>(std::count_if(grants_.begin(), grants_.end(), [&key](const auto& entry) {
    return entry.second.state == GrantState::live && entry.second.key == key;
  }));
}

std::vector<wire::GrantInfo> Grants::live_of(const DeviceKey& key) const {
  std::vector<wire::GrantInfo> list;
  for (const auto& [code, grant] : grants_)
    if (grant.state == GrantState::live && grant.key == key)
      list.push_back({grant.id(), grant.expires, grant.last_use, grant.last_address});
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    // Sorts by expiry first, then by id, so equal expiries come out in a stable order.
    return a.expires != b.expires ? a.expires < b.expires : a.id < b.id;
  });
  return list;
}

std::vector<Grant> Grants::all() const {
  std::vector<Grant> list;
  list.reserve(grants_.size());
  for (const auto& [code, grant] : grants_) list.push_back(grant);
  return list;
}

// try_emplace leaves an existing entry unchanged.
bool Grants::insert(const Grant& grant) { return grants_.try_emplace(grant.code, grant).second; }

bool Grants::attach(const TokenDigest& code, GrantConnection connection) {
  // One that ended since it was let in: detach_all has run or will not run
  // again, so keeping it here would keep it for ever.
  if (const auto grant = grants_.find(code); grant == grants_.end() || grant->second.state != GrantState::live)
    return false;
  auto& list = connections_[code];
  // Ended ones are dropped as new ones come, so the list stays the size of
  // what is open.
  list.erase(std::remove_if(list.begin(), list.end(), [](const GrantConnection& c) { return c.client.expired(); }),
             list.end());
  // A client seen before (at its upgrade) now has its device side too.
  for (GrantConnection& known : list) {
    // When owner_before is false both ways, the two weak pointers share one control block, meaning
    // the same client connection.
    if (!known.client.owner_before(connection.client) && !connection.client.owner_before(known.client)) {
      known.data = std::move(connection.data);
      return true;
    }
  }
  list.push_back(std::move(connection));
  return true;
}

std::vector<GrantConnection> Grants::detach_all(const TokenDigest& code) {
  const auto it = connections_.find(code);
  if (it == connections_.end()) return {};
  // Moving the list out and erasing the key means a second call returns an empty list.
  std::vector<GrantConnection> list = std::move(it->second);
  connections_.erase(it);
  return list;
}

}  // namespace zorvane::relay_server
