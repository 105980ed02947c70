/*
 * Computes the pin as the SHA-256 of the DER-encoded public key, written in hex after the prefix.
 */
#include "app/certificate_pin.hpp"

#include <openssl/sha.h>
#include <openssl/x509.h>

namespace zorvane {

std::string certificate_pin(const X509* certificate) {
  if (certificate == nullptr) return {};
  unsigned char* der = nullptr;
  // i2d allocates `der`, which is freed once it has been hashed.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string pin = "sha256:";
  for (const unsigned char byte : digest) {
    // High nibble first: byte 0xa7 gives "a7".
    pin += HEX[byte >> 4];
    pin += HEX[byte & 0xF];
  }
  return pin;
}

}  // namespace zorvane
