#include "remote/own_adb.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "adb/adb_connect.hpp"
#include "adb/device_tracker.hpp"
#include "app/event_log.hpp"
#include "app/random_id.hpp"
#include "app/run_loop.hpp"
#include "remote/device_endpoint.hpp"
#include "remote/remote_device.hpp"
#include "remote/reverse_stream.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {
namespace {

// Connections kept ready for streams the device opens toward us, once a
// reverse has been asked for; more after a burst, as for the client's own.
constexpr std::size_t REVERSE_READY = 2;
constexpr std::size_t REVERSE_READY_AFTER_BURST = 8;

namespace asio = boost::asio;
using asio::ip::tcp;

// How long the watch waits for the local server's first listing; one that
// accepts and never answers is tried again after that.
constexpr std::chrono::seconds FIRST_LISTING_LIMIT{5};
// Between two watches, after the local server went away.
constexpr std::chrono::milliseconds WATCH_PAUSE{200};
// A listing without the device asks for a connect at most this often: a
// device just connected shows offline for a moment.
constexpr std::chrono::seconds CONNECT_SPACING{1};
// Between two attempts to learn the remote device while the link fails.
// Each next pause doubles, up to a minute: a port that leads to something
// other than an adb server should not cost a relay connection every few seconds.
constexpr std::chrono::seconds LINK_RETRY{3};
constexpr std::chrono::seconds LINK_RETRY_MOST{60};

struct Joining {
  explicit Joining(const asio::any_io_executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  std::string address;
  std::shared_ptr<EndpointPresence> presence = std::make_shared<EndpointPresence>();
  bool listed = false;      // the last listing showed the device ready
  bool logged = false;      // the join's log line is out
  bool connecting = false;  // an `adb connect` is running
  bool failure_logged = false;
  std::chrono::steady_clock::time_point last_connect{};
  JoinNews news{};
  std::function<void(const JoinNews&)> on_news{};
};

// Tells the page once per change.
void tell(Joining& joining, std::string state, std::string note = {}) {
  JoinNews next = joining.news;
  next.address = joining.address;
  next.state = std::move(state);
  next.note = std::move(note);
  if (next == joining.news) return;
  joining.news = std::move(next);
  if (joining.on_news) joining.on_news(joining.news);
}

// Ready in the user's adb only while the device host is there too.
void tell_listed(Joining& joining) {
  if (!joining.presence->online) return;  // on_presence has said offline
  if (joining.listed)
    tell(joining, "device");
  else if (joining.logged)
    tell(joining, "offline");
}

asio::awaitable<void> connect_once(std::shared_ptr<Joining> joining, AppState state, StopSignalPtr stop) {
  // While the device host is away the device could only be offline: the
  // connection the server makes waits unanswered until it is back.
  if (joining->connecting || stop->stopped() || !joining->presence->online) co_return;
  joining->connecting = true;
  joining->last_connect = std::chrono::steady_clock::now();
  const AdbConnectResult result = co_await adb_connect(joining->address);
  joining->connecting = false;
  // One line per run of failures, not one per attempt.
  if (result.ok) joining->failure_logged = false;
  if (!result.ok && !stop->stopped() && !joining->failure_logged) {
    joining->failure_logged = true;
    push_log(state, "本机 adb 连接失败：" + result.output);
  }
}

void on_listing(const std::shared_ptr<Joining>& joining, const AppState& state, const StopSignalPtr& stop,
                const DeviceList& ready) {
  joining->listed = std::any_of(ready.begin(), ready.end(),
                                [&](const Device& device) { return device.serial == joining->address; });
  if (joining->listed && !joining->logged) {
    joining->logged = true;
    push_log(state, "已加入本机 adb：" + joining->address);
  }
  tell_listed(*joining);
  if (!joining->listed && std::chrono::steady_clock::now() - joining->last_connect >= CONNECT_SPACING)
    asio::co_spawn(stop->executor(), connect_once(joining, state, stop), rethrow_failure);
}

// What the watch learns, acted on once per change.
void on_presence(const std::shared_ptr<Joining>& joining, const AppState& state, const StopSignalPtr& stop,
                 bool present) {
  if (present == joining->presence->online || stop->stopped()) return;
  if (!present) {
    endpoint_offline(*joining->presence);
    push_log(state, "远程设备离线：" + joining->address);
    tell(*joining, "offline", "设备主机不在线");
    return;
  }
  endpoint_back(*joining->presence);
  tell_listed(*joining);
  push_log(state, "远程设备已恢复：" + joining->address);
  // The server may have given up on the device meanwhile (adb 29 stops
  // trying after a few attempts), or been restarted without it.
  if (!joining->listed) asio::co_spawn(stop->executor(), connect_once(joining, state, stop), rethrow_failure);
}

}  // namespace

asio::awaitable<void> join_own_adb(RelayPoolPtr relays, AppState state, StopSignalPtr stop,
                                   std::uint16_t client_port, OwnAdbSettings settings) {
  RemoteDevice device = co_await fetch_remote_device(relays, settings.open_deadline);
  // A link that does not work yet is the warm-up's to report; the device is
  // asked again once it may.
  std::chrono::steady_clock::duration retry = LINK_RETRY;
  while (device.link_failed && !stop->stopped()) {
    const bool go_on = co_await stop->pause(retry);
    if (!go_on) break;
    retry = std::min<std::chrono::steady_clock::duration>(retry * 2, LINK_RETRY_MOST);
    device = co_await fetch_remote_device(relays, settings.open_deadline);
  }
  if (stop->stopped()) co_return;
  const std::string only_port =
      client_port == 0 ? std::string() : "，仅 127.0.0.1:" + std::to_string(client_port) + " 可用";
  const auto not_joined = [&](const std::string& why) {
    push_log(state, "未加入本机 adb：" + why + only_port);
    JoinNews news{.serial = device.serial, .address = {}, .state = "not-joined", .note = why};
    if (settings.on_news) settings.on_news(news);
  };
  if (!device.error.empty()) {
    not_joined(device.error);
    co_return;
  }
  const ListenSocket bound = bind_endpoint_listener();
  const auto executor = co_await asio::this_coro::executor;
  auto joining = std::make_shared<Joining>(executor);
  boost::system::error_code ec;
  if (bound.fd >= 0) joining->acceptor.assign(tcp::v4(), bound.fd, ec);
  if (bound.fd < 0 || ec) {
    if (bound.fd >= 0) ::close(bound.fd);
    not_joined(bound.fd < 0 ? error_text(bound.error) : ec.message());
    co_return;
  }
  joining->address = "127.0.0.1:" + std::to_string(bound.port);
  joining->news.serial = device.serial;
  joining->on_news = settings.on_news;
  joining->presence->address = joining->address;
  auto watch = std::make_shared<WatchHandle>();
  // A stream that fails for want of the device host casts doubt on the
  // tracking connection, which may sit on a link that went silent.
  joining->presence->on_link_failure = [watch] {
    if (watch->end_current) watch->end_current();
  };
  const std::string client_id = random_hex(wire::CLIENT_ID_DIGITS / 2);
  if (!settings.reverse_pool.url.empty()) {
    PoolSettings pool = settings.reverse_pool;
    pool.least = REVERSE_READY;
    pool.most = REVERSE_READY_AFTER_BURST;
    pool.hello = wire::reverse_ready_message(client_id);
    pool.failed_line = "reverse 预连接失败：";
    pool.recovered_line = "reverse 预连接已恢复";
    // The pool lives in the presence; a weak hold keeps the two from
    // holding each other.
    pool.on_called = [executor, weak = std::weak_ptr<EndpointPresence>(joining->presence)](
                         std::shared_ptr<ReadyRelay> called) {
      if (const auto presence = weak.lock())
        asio::co_spawn(executor, serve_reverse_call(presence, std::move(called)), rethrow_failure);
      else
        relay_abort(*called->relay);
    };
    joining->presence->reverse_pool = make_relay_pool(std::move(pool), state, stop);
    joining->presence->end_remote_reverses = [executor, link = settings.reverse_pool, serial = device.serial,
                                              client_id, deadline = settings.open_deadline] {
      asio::co_spawn(executor, end_remote_reverses(link, serial, client_id, deadline), rethrow_failure);
    };
  }
  EndpointSettings endpoint{.relays = relays,
                            .serial = device.serial,
                            .banner = device.banner,
                            // One per run: nobody else can name it, and a
                            // new run's reverses are its own.
                            .client_id = settings.reverse_pool.url.empty() ? std::string() : client_id,
                            .state = state,
                            .stop = stop,
                            .open_deadline = settings.open_deadline,
                            .presence = joining->presence};
  asio::co_spawn(executor, accept_endpoint_sessions(joining->acceptor, std::move(endpoint)),
                 [joining](std::exception_ptr failure) { rethrow_failure(failure); });
  set_joined(state, joining->address, true);
  tell(*joining, "connecting");
  WatchSettings watching{.relays = relays,
                         .serial = device.serial,
                         .stop = stop,
                         .open_deadline = settings.open_deadline,
                         .probe_spacing = settings.probe_spacing};
  PresenceReport report = [joining, state, stop](bool present) {
    on_presence(joining, state, stop, present);
  };
  asio::co_spawn(executor, watch_device_host(std::move(watching), watch, std::move(report)), rethrow_failure);

  while (!stop->stopped()) {
    co_await connect_once(joining, state, stop);
    if (stop->stopped()) break;
    const std::function<void(DeviceList)> listing = [&](DeviceList ready) { on_listing(joining, state, stop, ready); };
    co_await track_devices(*stop, listing, FIRST_LISTING_LIMIT);
    joining->listed = false;
    const bool go_on = co_await stop->pause(WATCH_PAUSE);
    if (!go_on) break;
  }
  // Reverses end with client mode: on the device host too, where its rules
  // would otherwise hold the device's ports.
  if (joining->presence->reverse_pool_started)
    co_await end_remote_reverses(settings.reverse_pool, device.serial, client_id, settings.open_deadline);
  // Only a server that holds the device is asked: asking none would start one.
  if (joining->logged) co_await adb_disconnect(joining->address);
  set_joined(state, joining->address, false);
}

}  // namespace zorvane
