#pragma once
// The TLS side of a relay's listener: a server context from a PEM certificate
// chain and its key, TLS 1.2 at least.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "app/error.hpp"

namespace zorvane::kit {

struct ServerTls {
  std::unique_ptr<boost::asio::ssl::context> context;  // null when loading failed
  Error error{};  // then ErrorKind::plain: one line naming the file that could not be used
};

ServerTls make_server_tls(const std::string& cert_chain_file, const std::string& key_file);

// Loads the pair anew from the files into `live`, which connections made from
// now on use; connections made before keep the pair they started with. When
// the new pair cannot be used, `live` is left as it was and the reason is
// returned. Only from the thread that makes connections.
Error reload_server_tls(boost::asio::ssl::context& live, const std::string& cert_chain_file,
                              const std::string& key_file);

}  // namespace zorvane::kit
