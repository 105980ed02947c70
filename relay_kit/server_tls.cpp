#include "relay_kit/server_tls.hpp"

#include <openssl/ssl.h>

namespace zorvane::kit {

namespace ssl = boost::asio::ssl;

ServerTls make_server_tls(const std::string& cert_chain_file, const std::string& key_file) {
  ServerTls result;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  // Older versions have known weaknesses, and every client we serve speaks 1.2.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert_chain_file, ec);
  if (ec) {
    result.error = {ErrorKind::plain, "cannot load certificate chain " + cert_chain_file + ": " + ec.message()};
    return result;
  }
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    result.error = {ErrorKind::plain, "cannot load private key " + key_file + ": " + ec.message()};
    return result;
  }
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    result.error = {ErrorKind::plain, "private key " + key_file + " does not match certificate " + cert_chain_file};
    return result;
  }
  // Tickets after every TLS 1.3 handshake (OpenSSL's default, made explicit):
  // clients resume with them, which saves a round trip per connection.
  SSL_CTX_set_num_tickets(context->native_handle(), 2);
  result.context = std::move(context);
  return result;
}

Error reload_server_tls(ssl::context& live, const std::string& cert_chain_file, const std::string& key_file) {
  // Checked whole in a context of its own first, so that a half-written or
  // mismatched pair never reaches `live`.
  const ServerTls fresh = make_server_tls(cert_chain_file, key_file);
  if (!fresh.context) return fresh.error;
  SSL_CTX* from = fresh.context->native_handle();
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(from, &chain);
  // Each SSL object copies its context's certificate at creation, so this
  // changes nothing for connections that exist already.
  if (SSL_CTX_use_cert_and_key(live.native_handle(), SSL_CTX_get0_certificate(from), SSL_CTX_get0_privatekey(from),
                               chain, 1) != 1)
    return {ErrorKind::plain, "cannot use the new pair of " + cert_chain_file + " and " + key_file};
  return {};
}

}  // namespace zorvane::kit
