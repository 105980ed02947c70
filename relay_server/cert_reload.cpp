/*
 * Two coroutines reload the server TLS context in place: one on each SIGHUP, and one when a
 * periodic stat of the certificate or key file shows a change. Both go through reload, which
 * reloads the pair under tls_lock and writes one event line for the result. Each loop ends only
 * when its wait completes with an error, such as cancellation of the signal set or timer.
 */
#include "relay_server/cert_reload.hpp"

#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <tuple>

#include "relay_kit/event_line.hpp"
#include "relay_server/relay_limits.hpp"
#include "relay_kit/server_tls.hpp"

namespace zorvane::relay_server {

namespace asio = boost::asio;

namespace {

// The lock is held only for the reload itself, so loops making connections wait no longer than
// that. The event line is written after it is released: certificate-reloaded on success,
// certificate-kept with the error's detail on failure.
void reload(asio::ssl::context& tls, std::mutex& tls_lock, const std::string& cert_file,
            const std::string& key_file, const char* why) {
  Error error;
  {
    std::lock_guard hold(tls_lock);
    error = kit::reload_server_tls(tls, cert_file, key_file);
  }
  if (!error)
    kit::emit_event({{"event", "certificate-reloaded"}, {"cause", why}, {"cert", cert_file}});
  else
    kit::emit_event({{"event", "certificate-kept"}, {"cause", why}, {"reason", error.detail}});
}

// What tells a file changed: a renewal writes it anew (time, size) or renames
// another over it (inode), and stat follows the symbolic links some renewal
// tools swap.
using Stamp = std::tuple<long, long, long, long, long>;
Stamp stamp_of(const std::string& path) {
  struct stat info {};
  // A file that cannot be stat'ed, for example one missing in the middle of a rename, gets a
  // value-initialized stamp. Its return to a real stamp later counts as a change.
  if (::stat(path.c_str(), &info) != 0) return {};
  return {static_cast<long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec, static_cast<long>(info.st_ino),
          static_cast<long>(info.st_size), static_cast<long>(info.st_dev)};
}

}  // namespace

asio::awaitable<void> reload_on_hangup(asio::ssl::context& tls, std::mutex& tls_lock, std::string cert_file,
                                       std::string key_file) {
  asio::signal_set hangup(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    boost::system::error_code ec;
    co_await hangup.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    reload(tls, tls_lock, cert_file, key_file, "SIGHUP");
  }
}

asio::awaitable<void> reload_on_change(asio::ssl::context& tls, std::mutex& tls_lock, std::string cert_file,
                                       std::string key_file) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Stamps are taken once before the first wait, so starting the loop reloads nothing.
  auto seen = std::pair{stamp_of(cert_file), stamp_of(key_file)};
  for (;;) {
    timer.expires_after(CERT_CHECK_INTERVAL);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto now = std::pair{stamp_of(cert_file), stamp_of(key_file)};
    // Compared as a pair: any one of the ten fields differing, in either file, gives one reload of
    // both files. A change that settles within one interval gives a single reload.
    if (now == seen) continue;
    seen = now;
    reload(tls, tls_lock, cert_file, key_file, "file changed");
  }
}

}  // namespace zorvane::relay_server
