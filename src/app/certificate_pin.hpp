#pragma once
// A certificate's pin: "sha256:" and the 64 lower-case hex digits of the
// SHA-256 of its SubjectPublicKeyInfo (DER). It names the key, not the
// certificate, so a certificate renewed with the same key keeps its pin.
// The relay prints it; the application accepts a relay whose certificate has
// the pin the user gave it.

#include <openssl/types.h>

#include <string>

namespace zorvane {

// "" when the key cannot be encoded (no key, out of memory).
std::string certificate_pin(const X509* certificate);

}  // namespace zorvane
