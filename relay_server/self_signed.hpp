#pragma once
// A self-signed certificate for a relay that no certificate authority
// vouches for: the application trusts it by its pin, which names the key.

#include <string>

namespace zorvane::relay_server {

// How long the certificate says it is valid. A pinned relay's dates are not
// looked at, so this only has to keep other tools quiet for a long time.
inline constexpr int SELF_SIGNED_DAYS = 3650;

struct SelfSigned {
  std::string cert_pem;  // empty on failure
  std::string key_pem;   // PKCS#8, unencrypted
  std::string pin;
  std::string error;     // one line, on failure
};

// A new ECDSA P-256 key and a certificate for `host` (a DNS name, or an IP
// address when `host_is_ip`), named in its subject alternative name and, when
// short enough, its common name; for TLS servers only, not a CA.
SelfSigned make_self_signed(const std::string& host, bool host_is_ip);

// A new access token: 32 random bytes, base64url without padding.
std::string new_token();

}  // namespace zorvane::relay_server
