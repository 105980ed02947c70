#pragma once
// TLS 1.3 sessions the relay gave us tickets for, kept so that a later
// connection to the same relay resumes one instead of making a full
// handshake. Resuming saves the certificate chain, its check and the
// signatures (CPU on both ends); the round trips stay the same.
//
// A session is kept per host, port and kind of host (name or IP literal),
// since its certificate was checked for exactly that host, and per pin, since
// a pinned one was checked against that pin only: a session from before a
// pin change is never offered after it. Each is used for one connection
// only, as TLS 1.3 tickets are meant to be. A resumed session skips the
// chain check, so every kept session is dropped once the trusted roots are
// loaded again.
//
// Threading: the runs of both modes connect from their own threads; the
// sessions are kept under one lock.

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace zorvane {

struct TlsSessionKey {
  std::string host;
  std::uint16_t port = 0;
  bool host_is_ip = false;
  // The load of the trusted roots the connection checks against; sessions of
  // an older load are dropped. Not looked at for a pinned connection.
  std::uint64_t roots_generation = 0;
  std::string pin{};  // empty: checked against the roots
};

// Makes `context` hand new sessions to this cache. Once per context.
void keep_tls_sessions(SSL_CTX* context);

// Before the handshake of `ssl`: tickets that arrive on it are kept under
// `key` (which must outlive `ssl`), and a kept session for `key`, if there
// is one, is offered for resumption (and forgotten here).
void resume_tls_session(SSL* ssl, const TlsSessionKey& key);

}  // namespace zorvane
