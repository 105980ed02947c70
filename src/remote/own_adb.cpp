#include "remote/own_adb.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "adb/adb_connect.hpp"
#include "adb/device_tracker.hpp"
#include "app/event_log.hpp"
#include "app/run_loop.hpp"
#include "remote/device_endpoint.hpp"
#include "remote/remote_device.hpp"

namespace zorvane {
namespace {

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
  bool listed = false;      // the last listing showed the device ready
  bool logged = false;      // the join's log line is out
  bool connecting = false;  // an `adb connect` is running
  bool failure_logged = false;
  std::chrono::steady_clock::time_point last_connect{};
};

asio::awaitable<void> connect_once(std::shared_ptr<Joining> joining, AppState state, StopSignalPtr stop) {
  if (joining->connecting || stop->stopped()) co_return;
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
  if (!joining->listed && std::chrono::steady_clock::now() - joining->last_connect >= CONNECT_SPACING)
    asio::co_spawn(stop->executor(), connect_once(joining, state, stop), rethrow_failure);
}

}  // namespace

asio::awaitable<void> join_own_adb(RelayPoolPtr relays, AppState state, StopSignalPtr stop,
                                   std::uint16_t client_port) {
  RemoteDevice device = co_await fetch_remote_device(relays);
  // A link that does not work yet is the warm-up's to report; the device is
  // asked again once it may.
  std::chrono::steady_clock::duration retry = LINK_RETRY;
  while (device.link_failed && !stop->stopped()) {
    const bool go_on = co_await stop->pause(retry);
    if (!go_on) break;
    retry = std::min<std::chrono::steady_clock::duration>(retry * 2, LINK_RETRY_MOST);
    device = co_await fetch_remote_device(relays);
  }
  if (stop->stopped()) co_return;
  const std::string only_port = "，仅 127.0.0.1:" + std::to_string(client_port) + " 可用";
  if (!device.error.empty()) {
    push_log(state, "未加入本机 adb：" + device.error + only_port);
    co_return;
  }
  const ListenSocket bound = bind_endpoint_listener();
  const auto executor = co_await asio::this_coro::executor;
  auto joining = std::make_shared<Joining>(executor);
  boost::system::error_code ec;
  if (bound.fd >= 0) joining->acceptor.assign(tcp::v4(), bound.fd, ec);
  if (bound.fd < 0 || ec) {
    if (bound.fd >= 0) ::close(bound.fd);
    const std::string why = bound.fd < 0 ? error_text(bound.error) : ec.message();
    push_log(state, "未加入本机 adb：" + why + only_port);
    co_return;
  }
  joining->address = "127.0.0.1:" + std::to_string(bound.port);
  EndpointSettings settings{.relays = relays, .serial = device.serial, .banner = device.banner, .state = state,
                            .stop = stop};
  asio::co_spawn(executor, accept_endpoint_sessions(joining->acceptor, std::move(settings)),
                 [joining](std::exception_ptr failure) { rethrow_failure(failure); });
  set_joined(state, joining->address, true);

  while (!stop->stopped()) {
    co_await connect_once(joining, state, stop);
    if (stop->stopped()) break;
    const std::function<void(DeviceList)> listing = [&](DeviceList ready) { on_listing(joining, state, stop, ready); };
    co_await track_devices(*stop, listing, FIRST_LISTING_LIMIT);
    joining->listed = false;
    const bool go_on = co_await stop->pause(WATCH_PAUSE);
    if (!go_on) break;
  }
  // Only a server that holds the device is asked: asking none would start one.
  if (joining->logged) co_await adb_disconnect(joining->address);
  set_joined(state, joining->address, false);
}

}  // namespace zorvane
