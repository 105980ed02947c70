#pragma once
// The trusted root certificates for relay connections: those OpenSSL's default
// verify paths name (SSL_CERT_FILE and SSL_CERT_DIR honoured). Parsing the
// system bundle takes tens of milliseconds, too much for every connection, so
// one store is loaded per process and shared by every connection; it is loaded
// again when the bundle file, the directory or the paths themselves change.
// Safe to call from any thread.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include "app/error.hpp"

namespace zorvane {

struct TrustStoreRelease {
  void operator()(X509_STORE* store) const noexcept;
};
// One reference to the shared store; the store lives while anyone holds one.
using TrustStorePtr = std::unique_ptr<X509_STORE, TrustStoreRelease>;

struct TrustStoreResult {
  TrustStorePtr store;  // null when no root could be loaded
  Error error{};         // then why (ErrorKind::io)
  // Counts the loads: a different number means the roots were loaded again,
  // and whatever was trusted because of the old ones must be checked afresh.
  std::uint64_t generation = 0;
};

TrustStoreResult shared_trust_store();

}  // namespace zorvane
