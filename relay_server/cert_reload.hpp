#pragma once
// Certificates renewed under a running relay: SIGHUP, or a change of the
// certificate or key file, loads the pair anew by path. New handshakes get
// the new pair; open connections go on with theirs. A pair that cannot be
// used leaves the old one in place, with one line saying why.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <string>

namespace zorvane::relay_server {

// Runs for as long as the relay does, on one of its loops. `tls` is the
// context every new connection is made from; `tls_lock` is what the loops
// hold while they make one.
boost::asio::awaitable<void> reload_on_hangup(boost::asio::ssl::context& tls, std::mutex& tls_lock,
                                              std::string cert_file, std::string key_file);
boost::asio::awaitable<void> reload_on_change(boost::asio::ssl::context& tls, std::mutex& tls_lock,
                                              std::string cert_file, std::string key_file);

}  // namespace zorvane::relay_server
