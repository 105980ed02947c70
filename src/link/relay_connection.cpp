#include "link/relay_connection.hpp"
#include "link/relay_finish.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/certificate_pin.hpp"
#include "app/liveness.hpp"
#include "app/loop_signal.hpp"
#include "link/relay_url.hpp"
#include "link/tls_sessions.hpp"
#include "link/trust_roots.hpp"

namespace zorvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Beast's SSL stream gathers a frame header and its payload into one TLS
// write when both fit in 16 KiB, where Asio's would write the header as a
// record of its own (the tunnel sizes its reads to fit). No compression is ever negotiated, so its code is left out.
//
// When the WebSocket ends (the relay's close frame answered, or a protocol
// error answered with our close frame), Beast's own teardown sends a TLS
// close_notify and waits for the relay's. A relay that has fallen silent
// never sends one, and nothing else would end that wait: the tunnel's local
// client or the device's agent would hang with it. This stream closes the
// socket at once instead.
struct RelayTls : beast::ssl_stream<tcp::socket> {
  using beast::ssl_stream<tcp::socket>::ssl_stream;
};

// Found by argument-dependent lookup from Beast's WebSocket stream.
template <class TeardownHandler>
void async_teardown(beast::role_type, RelayTls& stream, TeardownHandler&& handler) {
  error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler), error_code{}));
}

[[maybe_unused]] void teardown(beast::role_type, RelayTls& stream, error_code& ec) {
  beast::get_lowest_layer(stream).close(ec);
}

using WebSocket = websocket::stream<RelayTls, false>;

constexpr std::size_t MESSAGE_LIMIT = 64u << 20;
// Room for a whole 16 KiB tunnel read, so that it is masked and written as one
// frame instead of Beast's default 4 KiB pieces.
constexpr std::size_t WRITE_BUFFER = 16384;
// A receive buffer that grew larger than this for one big message is given
// back at the next receive.
constexpr std::size_t KEPT_BUFFER = 1u << 20;

const Error CLOSED_BY_US{ErrorKind::closed_by_us};

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// What the pin check of one connection expects and what the relay showed.
struct PinCheck {
  std::string expected;
  std::string presented;  // the leaf's pin, once a handshake has shown one
};

// The connection's state. Pending operations keep their own reference, so the
// socket, the TLS state and the buffer stay valid until they have completed,
// even when the owner drops the connection meanwhile.
struct Link {
  Link(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls_context)
      : tls(std::move(tls_context)), ws(executor, *tls), resolver(executor), deadline(executor),
        lookup_done(executor), watch(executor) {}
  std::shared_ptr<ssl::context> tls;
  TlsSessionKey session_key;  // before `ws`: its TLS state points here until it goes
  PinCheck pin_check;         // likewise
  WebSocket ws;
  tcp::resolver resolver;
  asio::steady_timer deadline;  // for the opening only
  LoopSignal lookup_done;       // the lookup finished, or the opening was cut short
  beast::flat_buffer inbox;
  bool aborted = false;
  bool timed_out = false;
  bool opening_over = false;
  bool close_received = false;
  // Keep-alive (app/liveness): the times it goes by, the timer that looks at
  // them, and whether one of its frames is being written (Beast allows one
  // ping or pong at a time).
  Liveness liveness;
  asio::steady_timer watch;
  unsigned watch_round = 0;  // a look armed before the last change is void
  bool control_writing = false;
  bool silent = false;  // keep-alive gave the relay up
  bool ended = false;   // a receive reported the end or an error
  std::function<void(const Error&)> on_loss;
};

// The outcome of a name lookup, kept apart from the connection's coroutine:
// the system's lookup cannot be interrupted, and a deadline or an abort must
// not wait for it.
struct Lookup {
  bool done = false;
  error_code ec;
  tcp::resolver::results_type endpoints;
};

}  // namespace

struct RelayConnection {
  std::shared_ptr<Link> link;
};

namespace {

Error describe(const error_code& ec) {
  if (ec == websocket::error::closed) return {ErrorKind::closed_normally};
  if (ec == asio::error::operation_aborted) return CLOSED_BY_US;
  const auto& category = ec.category();
  if (category == websocket::make_error_code(websocket::error::closed).category()) {
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return {ErrorKind::space, ec.message()};
    return {ErrorKind::websocket, ec.message()};
  }
  if (category == http::make_error_code(http::error::end_of_stream).category()) {
    if (ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::buffer_overflow)
      return {ErrorKind::space, ec.message()};
    return {ErrorKind::http_format, ec.message()};
  }
  if (category == asio::error::get_ssl_category() || category == ssl::error::get_stream_category())
    return {ErrorKind::tls, ec.message()};
  return {ErrorKind::io, ec.message()};
}

// The TLS layer only says "certificate verify failed"; the verify result says
// which check it was (untrusted issuer, host name mismatch, expiry).
Error describe_tls_handshake(const error_code& ec, SSL* ssl) {
  Error error = describe(ec);
  const long verify = SSL_get_verify_result(ssl);
  if (error.kind == ErrorKind::tls && verify != X509_V_OK)
    error.detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return error;
}

Error describe_refusal(const websocket::response_type& response) {
  std::string status = std::to_string(response.result_int());
  // A relay may say more than the status's usual words (a grant that was
  // revoked, or ran out); its own reason phrase is shown then.
  if (!response.reason().empty())
    status += " " + std::string(response.reason());
  else if (http::int_to_status(response.result_int()) != http::status::unknown)
    status += " " + std::string(http::obsolete_reason(response.result()));
  return {ErrorKind::http_status, std::move(status)};
}

Error deadline_error(std::chrono::milliseconds deadline) {
  return {ErrorKind::io, "the relay did not answer within " + seconds_text(deadline)};
}

// One client context for the whole process: making one per connection cost a
// sixth of a connection's set-up. The trusted roots are set per connection
// (they are reloaded when they change), so the context holds none.
std::shared_ptr<ssl::context> client_context() {
  static const std::shared_ptr<ssl::context> shared = [] {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);
    keep_tls_sessions(context->native_handle());
    return context;
  }();
  return shared;
}

// Names the host for SNI and for the certificate check. An IP literal is not
// sent as SNI (not allowed there) and is matched against the certificate's IP
// addresses instead.
bool name_the_host(SSL* ssl, const RelayAddress& address) {
  if (address.host_is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str()) == 1;
  // "*.example.com" still matches one label; "rel*.example.com" does not.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, address.host.c_str()) == 1 && SSL_set1_host(ssl, address.host.c_str()) == 1;
}

void configure_websocket(Link& link) {
  WebSocket& ws = link.ws;
  // Beast's own idle timer runs whether or not a read is pending, so it
  // would end a connection whose reading its user holds back: keep-alive is
  // ours (relay_keep_alive), and Beast has no timeouts.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  // The opening request carries the standard handshake headers and nothing
  // else: the token travels only in the query.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
  ws.auto_fragment(false);
  ws.write_buffer_bytes(WRITE_BUFFER);
  ws.read_message_max(MESSAGE_LIMIT);
  // Every control frame is a sign of life; a close frame is answered by
  // Beast, and remembering it tells an orderly end from a failure even when
  // the TLS teardown after it goes wrong.
  ws.control_callback([&link](websocket::frame_type kind, beast::string_view) {
    link.liveness.heard = LivenessClock::now();
    if (kind == websocket::frame_type::close) link.close_received = true;
  });
}

}  // namespace

void RelayConnectionCloser::operator()(RelayConnection* connection) const noexcept {
  if (connection == nullptr) return;
  relay_abort(*connection);
  delete connection;
}

RelayConnectionPtr new_relay_connection(const asio::any_io_executor& executor) {
  return RelayConnectionPtr(new RelayConnection{std::make_shared<Link>(executor, client_context())});
}

namespace {

// Like asio::async_connect over the endpoints, but each socket is opened
// close-on-exec from the start: the window's web engine starts helper
// processes at moments of its own choosing, and one started during a connect
// would otherwise keep the relay connection open after we close it.
asio::awaitable<error_code> connect_any(tcp::socket& socket, const tcp::resolver::results_type& endpoints,
                                        const Link& link) {
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (link.aborted || link.timed_out) break;
    const tcp::endpoint endpoint = entry.endpoint();
    socket.close(ec);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = error_code(errno, asio::error::get_system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return ec;
  }
  co_return ec;
}

// Ends the opening where it stands: the socket closes (failing the TLS or
// WebSocket step under way) and a lookup is no longer waited for.
void cut_opening_short(Link& link) noexcept {
  link.resolver.cancel();
  error_code ignored;
  beast::get_lowest_layer(link.ws).close(ignored);
  link.lookup_done.notify();
}

asio::awaitable<Error> open_link(const std::shared_ptr<Link>& link, const std::string& url,
                                 const RelayTrustPtr& trust);

}  // namespace

std::string connect_deadline_text(std::chrono::milliseconds deadline) { return error_text(deadline_error(deadline)); }

asio::awaitable<Error> relay_connect(RelayConnection& connection, std::string url,
                                           std::chrono::milliseconds deadline, RelayTrustPtr trust) {
  // Only `link` from here on: the owner may drop `connection` meanwhile.
  const std::shared_ptr<Link> link = connection.link;
  link->deadline.expires_after(deadline);
  link->deadline.async_wait([weak = std::weak_ptr<Link>(link)](const error_code& ec) {
    const auto l = weak.lock();
    // Fired, but the opening ended meanwhile: its outcome stands.
    if (ec || !l || l->opening_over) return;
    l->timed_out = true;
    cut_opening_short(*l);
  });
  Error error = co_await open_link(link, url, trust);
  link->opening_over = true;
  link->deadline.cancel();
  // The deadline may have cut a step short: its own text says what happened.
  if (link->timed_out && !link->aborted) co_return deadline_error(deadline);
  co_return error;
}

namespace {

int pin_check_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// With a pin the chain is not ours to judge: only the leaf's key counts,
// whatever roots, names and dates say. OpenSSL calls this for each problem
// it finds and once more for each certificate of the chain, the leaf (depth
// 0) always among them unless an earlier call has failed the handshake.
int verify_against_pin(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl != nullptr ? static_cast<PinCheck*>(SSL_get_ex_data(ssl, pin_check_index())) : nullptr;
  if (check == nullptr) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  check->presented = certificate_pin(X509_STORE_CTX_get_current_cert(store));
  return check->presented == check->expected ? 1 : 0;
}

// Trust by the pin: no roots (none need exist on this machine) and no name
// check; the name still goes out as SNI.
bool expect_pin(SSL* ssl, Link& link, const RelayAddress& address, const std::string& pin) {
  link.pin_check.expected = pin;
  if (SSL_set_ex_data(ssl, pin_check_index(), &link.pin_check) != 1) return false;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_against_pin);
  return address.host_is_ip || SSL_set_tlsext_host_name(ssl, address.host.c_str()) == 1;
}

// Fails the connection before it carries anything.
Error pin_mismatch(Link& link, RelayTrust& trust) {
  report_pin_mismatch(trust, link.pin_check.presented);
  error_code ignored;
  beast::get_lowest_layer(link.ws).close(ignored);
  return {ErrorKind::tls, "the relay's certificate does not match the pin"};
}

asio::awaitable<Error> open_link(const std::shared_ptr<Link>& link, const std::string& url,
                                 const RelayTrustPtr& trust) {
  RelayUrlResult parsed = parse_relay_url(url);
  if (!parsed.address) co_return Error{ErrorKind::plain, std::move(parsed.error)};
  const RelayAddress& address = *parsed.address;

  SSL* ssl = link->ws.next_layer().native_handle();
  std::uint64_t roots_generation = 0;
  if (trust) {
    if (!expect_pin(ssl, *link, address, trust->pin)) co_return Error{ErrorKind::tls, "cannot set up the pin check"};
  } else {
    TrustStoreResult roots = shared_trust_store();
    if (!roots.store) co_return std::move(roots.error);
    if (SSL_set1_verify_cert_store(ssl, roots.store.get()) != 1)
      co_return Error{ErrorKind::tls, "cannot use the trusted roots"};
    if (!name_the_host(ssl, address)) co_return Error{ErrorKind::tls, "cannot set the host name to verify"};
    roots_generation = roots.generation;
  }
  link->session_key = TlsSessionKey{address.host, address.port, address.host_is_ip, roots_generation,
                                    trust ? trust->pin : std::string()};
  resume_tls_session(ssl, link->session_key);

  error_code ec;
  const auto flags = address.host_is_ip ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                                        : tcp::resolver::numeric_service;
  if (link->aborted || link->timed_out) co_return CLOSED_BY_US;
  auto lookup = std::make_shared<Lookup>();
  link->resolver.async_resolve(address.host, std::to_string(address.port), flags,
                               [lookup, link](const error_code& e, tcp::resolver::results_type results) {
                                 lookup->done = true;
                                 lookup->ec = e;
                                 lookup->endpoints = std::move(results);
                                 link->lookup_done.notify();
                               });
  while (!lookup->done && !link->aborted && !link->timed_out) co_await link->lookup_done.wait();
  if (link->aborted || link->timed_out) co_return CLOSED_BY_US;
  if (lookup->ec) co_return describe(lookup->ec);
  const tcp::resolver::results_type endpoints = std::move(lookup->endpoints);

  tcp::socket& socket = beast::get_lowest_layer(link->ws);
  ec = co_await connect_any(socket, endpoints, *link);
  if (link->aborted || link->timed_out) co_return CLOSED_BY_US;
  if (ec) co_return describe(ec);
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return describe(ec);

  co_await link->ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (link->aborted || link->timed_out) co_return CLOSED_BY_US;
  if (ec && trust && !link->pin_check.presented.empty() && link->pin_check.presented != trust->pin)
    co_return pin_mismatch(*link, *trust);
  if (ec) co_return describe_tls_handshake(ec, ssl);
  if (trust) {
    // A resumed session runs no verification at all, so the key is compared
    // again here, after every handshake, with the session's own certificate.
    link->pin_check.presented = certificate_pin(SSL_get0_peer_certificate(ssl));
    if (link->pin_check.presented != trust->pin) co_return pin_mismatch(*link, *trust);
    report_pin_match(*trust);
  }

  configure_websocket(*link);
  websocket::response_type response;
  co_await link->ws.async_handshake(response, address.authority, address.target,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (link->aborted || link->timed_out) co_return CLOSED_BY_US;
  if (ec == websocket::error::upgrade_declined) co_return describe_refusal(response);
  if (ec) co_return describe(ec);
  co_return Error{};
}

}  // namespace

asio::awaitable<Error> relay_send(RelayConnection& connection, RelayMessageKind kind,
                                        std::string_view payload) {
  // From here on only `link` is used: the owner may drop `connection` while
  // the write is pending.
  const std::shared_ptr<Link> link = connection.link;
  if (link->aborted) co_return CLOSED_BY_US;
  link->ws.binary(kind == RelayMessageKind::binary);
  error_code ec;
  co_await link->ws.async_write(asio::buffer(payload.data(), payload.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (link->aborted) co_return CLOSED_BY_US;
  if (ec) co_return describe(ec);
  link->liveness.said = LivenessClock::now();
  co_return Error{};
}

namespace {

// What a receive hands out when it fails, after telling the owner's loss
// handler (once) when the link itself failed: silent, cut or reset. A peer
// that broke the protocol, or our own abort, is no loss of the link.
RelayItem failed_receive(Link& link, Error error, bool silent = false) {
  link.ended = true;
  link.watch.cancel();
  if (error.kind == ErrorKind::io && link.on_loss) std::exchange(link.on_loss, nullptr)(error);
  return RelayItem{RelayItemKind::error, {}, std::move(error), silent};
}

}  // namespace

asio::awaitable<RelayItem> relay_receive(RelayConnection& connection) {
  const std::shared_ptr<Link> link = connection.link;
  if (link->aborted) co_return RelayItem{RelayItemKind::error, {}, CLOSED_BY_US};
  link->inbox.clear();
  if (link->inbox.capacity() > KEPT_BUFFER) link->inbox.shrink_to_fit();
  error_code ec;
  link->liveness.listening = true;
  link->liveness.listening_since = LivenessClock::now();
  co_await link->ws.async_read(link->inbox, asio::redirect_error(asio::use_awaitable, ec));
  link->liveness.listening = false;
  // After an abort the payload must not be handed out: the owner may already
  // have dropped the connection, and this frame holds the last reference.
  if (link->aborted) co_return RelayItem{RelayItemKind::error, {}, CLOSED_BY_US};
  if (link->silent)
    co_return failed_receive(*link,
                             {ErrorKind::io, "the relay stopped answering (nothing for " +
                                                 seconds_text(2 * std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      link->liveness.ping_after)) +
                                                 ", a ping included)"},
                             true);
  if (ec) {
    // A close frame (answered by Beast) or a TLS close_notify is an orderly
    // end. A TCP close without either ("stream truncated") is not: it looks
    // the same as a cut connection, so it is reported as an error.
    if (link->close_received || ec == websocket::error::closed || ec == asio::error::eof) {
      link->ended = true;
      link->watch.cancel();
      RelayItem end{RelayItemKind::end, {}, {}};
      if (link->close_received) end.close_code = link->ws.reason().code;
      co_return end;
    }
    if (ec == ssl::error::stream_truncated) co_return failed_receive(*link, {ErrorKind::io, "stream truncated"});
    co_return failed_receive(*link, describe(ec));
  }
  link->liveness.heard = LivenessClock::now();
  const auto data = link->inbox.data();
  co_return RelayItem{link->ws.got_text() ? RelayItemKind::text : RelayItemKind::binary,
                      std::string_view(static_cast<const char*>(data.data()), data.size()),
                      {}};
}

namespace {

void arm_watch(const std::shared_ptr<Link>& link);

// One look of the keep-alive: a ping, an unasked pong, or the end.
void look_at_liveness(const std::shared_ptr<Link>& link) {
  Link& l = *link;
  const auto now = LivenessClock::now();
  const LivenessStep step = liveness_step(l.liveness, now);
  switch (step) {
    case LivenessStep::wait: break;
    case LivenessStep::lost: {
      // The pending receive fails and reports why; nothing is sent.
      l.silent = true;
      error_code ignored;
      beast::get_lowest_layer(l.ws).close(ignored);
      return;
    }
    case LivenessStep::ping:
    case LivenessStep::heartbeat: {
      if (l.control_writing) break;
      l.control_writing = true;
      const auto written = [link](const error_code& ec) {
        link->control_writing = false;
        if (!ec) link->liveness.said = LivenessClock::now();
      };
      if (step == LivenessStep::ping) {
        l.liveness.pinged = now;
        l.ws.async_ping({}, written);
      } else {
        l.ws.async_pong({}, written);
      }
      break;
    }
  }
  arm_watch(link);
}

void arm_watch(const std::shared_ptr<Link>& link) {
  if (link->aborted || link->ended || link->liveness.ping_after.count() == 0) return;
  link->watch.expires_after(liveness_tick(link->liveness));
  link->watch.async_wait([weak = std::weak_ptr<Link>(link), round = link->watch_round](const error_code& ec) {
    const auto l = weak.lock();
    if (ec || !l || round != l->watch_round || l->aborted || l->ended) return;
    look_at_liveness(l);
  });
}

}  // namespace

void relay_keep_alive(RelayConnection& connection, std::chrono::milliseconds ping_after) {
  const std::shared_ptr<Link>& link = connection.link;
  Liveness& liveness = link->liveness;
  const auto now = LivenessClock::now();
  // Silence from before is not held against the relay.
  if (liveness.ping_after.count() == 0) liveness.heard = liveness.said = now;
  liveness.ping_after = ping_after;
  ++link->watch_round;
  link->watch.cancel();
  arm_watch(link);
}

void relay_on_loss(RelayConnection& connection, std::function<void(const Error&)> handler) {
  connection.link->on_loss = std::move(handler);
}

void relay_finish(RelayConnection& connection) noexcept {
  Link& link = *connection.link;
  if (link.aborted) return;
  error_code ignored;
  beast::get_lowest_layer(link.ws).shutdown(tcp::socket::shutdown_send, ignored);
}

void relay_abort(RelayConnection& connection) noexcept {
  Link& link = *connection.link;
  if (link.aborted) return;
  link.aborted = true;
  // Closing the socket makes every pending operation complete with an error;
  // nothing is sent, not even a close frame or a TLS close_notify. A name
  // lookup under way is no longer waited for.
  link.deadline.cancel();
  link.watch.cancel();
  cut_opening_short(link);
}

}  // namespace zorvane
