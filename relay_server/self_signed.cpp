/*
 * Builds a fresh ECDSA P-256 key and a version 3 certificate that the key signs for itself, then
 * returns both as PEM text together with the certificate's pin. If any OpenSSL step fails, only an
 * error line is returned. Every step goes through check, which throws Failed; make_self_signed
 * catches it in one place, and the unique_ptr aliases free each object on either path.
 */
#include "relay_server/self_signed.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "app/certificate_pin.hpp"

namespace zorvane::relay_server {
namespace {

// Deleter that calls the OpenSSL free function given as its template argument, so each alias below
// releases its object on scope exit, including when check throws.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;

// Takes the earliest error OpenSSL has queued and clears the rest, so a later failure does not
// report a stale one; with nothing queued, the message ends in "unknown error".
std::string openssl_problem(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return what + ": " + reason;
}

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(bool ok, const char* what) {
  if (!ok) throw Failed(openssl_problem(what));
}

// Runs write against a memory BIO and copies the buffer into a string before the BIO is freed; a
// failed BIO or write throws.
std::string pem_of(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "cannot write PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Parses the extension from its text form with no configuration database, using context for values
// that refer to the certificate, and appends it after the existing extensions.
void add_extension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
  ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1, "cannot add a certificate extension");
}

// A positive serial of 127 random bits, as certificates should carry.
void random_serial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "no random bytes");
  // BN_bin2bn reads the bytes big-endian, so clearing this top bit keeps the ASN.1 integer from
  // being negative.
  bytes[0] &= 0x7F;
  BnPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  check(number != nullptr && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr,
        "cannot set the serial number");
}

}  // namespace

SelfSigned make_self_signed(const std::string& host, bool host_is_ip) {
  SelfSigned made;
  try {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "cannot make an ECDSA P-256 key");
    CertPtr cert(X509_new());
    check(cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1, "cannot make a certificate");
    random_serial(cert.get());
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(cert.get()), SELF_SIGNED_DAYS, 0, nullptr) != nullptr,
          "cannot set the validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A common name holds at most 64 characters; the alternative name is what counts.
    if (host.size() <= 64)
      check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()),
                                       -1, -1, 0) == 1,
            "cannot name the certificate");
    // Issuer equals subject because the certificate signs itself; the public key must be set
    // before the extensions, since the "hash" subject key identifier is taken from it.
    check(X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1,
          "cannot fill in the certificate");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    add_extension(cert.get(), context, NID_subject_alt_name, (host_is_ip ? "IP:" : "DNS:") + host);
    add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), context, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), context, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), context, NID_subject_key_identifier, "hash");
    // Signing comes after every field and extension is set, because any later change would not be
    // covered by the signature.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "cannot sign the certificate");

    made.cert_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    made.key_pem = pem_of(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    made.pin = certificate_pin(cert.get());
    check(!made.pin.empty(), "cannot work out the pin");
  } catch (const Failed& failure) {
    // On failure the result carries only the error text, never part of a certificate.
    return SelfSigned{.cert_pem = {}, .key_pem = {}, .pin = {}, .error = failure.what()};
  }
  return made;
}

std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  // bits holds the bits not yet spelled; each byte adds 8, and every 6 pending become one
  // character, so 3 bytes give 4 characters.
  unsigned bits = 0;
  int count = 0;
  for (const unsigned char byte : bytes) {
    bits = ((bits << 8) | byte) & 0xFFFF;  // never more than 13 bits are pending
    count += 8;
    while (count >= 6) {
      count -= 6;
      token += ALPHABET[(bits >> count) & 0x3F];
    }
  }
  // Leftover bits are padded with zeros on the right: 32 bytes are 256 bits, 42 characters use
  // 252, and the last 4 make a 43rd.
  if (count > 0) token += ALPHABET[(bits << (6 - count)) & 0x3F];
  return token;
}

}  // namespace zorvane::relay_server
