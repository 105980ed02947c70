#include "link/tls_sessions.hpp"

#include <openssl/ssl.h>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

namespace zorvane {
namespace {

// A relay hands out two tickets per handshake and we use one per
// connection; the newest few are plenty.
constexpr std::size_t SESSIONS_PER_RELAY = 16;

using Place = std::tuple<std::string, std::uint16_t, bool, std::string>;

struct Kept {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::map<Place, std::deque<SSL_SESSION*>> sessions;  // oldest first; one reference each

  ~Kept() { forget_all(); }

  void forget_all() {
    for (auto& [place, list] : sessions)
      for (SSL_SESSION* session : list) SSL_SESSION_free(session);
    sessions.clear();
  }

  // False for a key from roots older than those of the kept sessions; roots
  // newer than theirs drop them all. A pinned key uses no roots. The caller
  // holds the mutex.
  bool follow(const TlsSessionKey& key) {
    if (!key.pin.empty()) return true;
    const std::uint64_t roots_generation = key.roots_generation;
    if (roots_generation < generation) return false;
    if (roots_generation > generation) {
      forget_all();
      generation = roots_generation;
    }
    return true;
  }
};

Kept& kept() {
  static Kept sessions;
  return sessions;
}

int key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool usable(SSL_SESSION* session) {
  const long age = static_cast<long>(std::time(nullptr)) - SSL_SESSION_get_time(session);
  return SSL_SESSION_is_resumable(session) == 1 && age >= 0 && age < SSL_SESSION_get_timeout(session);
}

// Called by OpenSSL for each ticket the relay sends, on the thread reading it.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const TlsSessionKey*>(SSL_get_ex_data(ssl, key_index()));
  // Only TLS 1.3 tickets: they are the ones meant for a single use.
  if (key == nullptr || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION) return 0;
  // A copy of our own: the connection that got the ticket keeps the original
  // and may still mark it (as not resumable, when it fails) from its thread
  // while another thread resumes with ours.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  Kept& store = kept();
  std::lock_guard lock(store.mutex);
  if (!store.follow(*key)) {
    SSL_SESSION_free(copy);
    return 0;
  }
  std::deque<SSL_SESSION*>& list = store.sessions[Place{key->host, key->port, key->host_is_ip, key->pin}];
  list.push_back(copy);
  if (list.size() > SESSIONS_PER_RELAY) {
    SSL_SESSION_free(list.front());
    list.pop_front();
  }
  return 0;  // OpenSSL's reference stays OpenSSL's
}

}  // namespace

void keep_tls_sessions(SSL_CTX* context) {
  // The client side of OpenSSL's cache, without its own store: each session
  // goes to on_new_session, and each connection is offered one explicitly.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, on_new_session);
}

void resume_tls_session(SSL* ssl, const TlsSessionKey& key) {
  SSL_set_ex_data(ssl, key_index(), const_cast<TlsSessionKey*>(&key));
  SSL_SESSION* session = nullptr;
  {
    Kept& store = kept();
    std::lock_guard lock(store.mutex);
    if (!store.follow(key)) return;
    const auto found = store.sessions.find(Place{key.host, key.port, key.host_is_ip, key.pin});
    if (found == store.sessions.end()) return;
    std::deque<SSL_SESSION*>& list = found->second;
    // Newest first: it has the longest time left.
    while (!list.empty() && session == nullptr) {
      SSL_SESSION* candidate = list.back();
      list.pop_back();
      if (usable(candidate))
        session = candidate;
      else
        SSL_SESSION_free(candidate);
    }
    if (list.empty()) store.sessions.erase(found);
  }
  if (session == nullptr) return;
  SSL_set_session(ssl, session);  // takes a reference of its own
  SSL_SESSION_free(session);
}

}  // namespace zorvane
