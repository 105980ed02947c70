/*
 * Builds and drives a client-mode run. start_client_run makes a RemoteJoin for each target, with a
 * child stop, a separate cut signal and a relay pool of its own. It then adopts the listening
 * descriptor into the run's acceptor, spawns the accept loop for the first device only, and starts
 * the loop's thread. Later calls from the owner's thread post or spawn their work onto that loop.
 * The RemoteDeviceBoard is shared with callbacks through weak pointers, and every change to it
 * goes through its mutex. start_client_mode and stop_client_mode wrap a run with the
 * client_running flag and the log lines.
 */
#include "remote/client_mode.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <functional>

#include "app/event_log.hpp"
#include "remote/own_adb.hpp"
#include "wire/grant_messages.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {

namespace asio = boost::asio;
using asio::ip::tcp;

// One remote device of the run, and what it alone uses.
struct RemoteJoin {
  // 1-based position in the targets: the device sits at index number - 1 of
  // ClientRunState::devices, and board views are matched by this number.
  int number = 0;
  // Its pool, its join to the own adb (endpoint and sessions) and, for the
  // first, the client port's acceptor: these end with the run or when the
  // user leaves the device.
  StopSignalPtr stop;
  // Only the user's leaving stops it: it also ends the client port's tunnels
  // that carry, which a stop of the run leaves alone.
  StopSignalPtr cut;
  // This device's pool of relay connections, made with its own stop, so leaving the device ends
  // the pool.
  RelayPoolPtr relays;
  PoolSettings relay_settings;  // the client connections', for the own adb's reverses
};

// Its stop is the parent of every device's stop, so stopping it reaches them all. Completion
// handlers hold it by shared_ptr, which keeps the acceptor alive while the coroutines still use
// it.
struct ClientRunState {
  explicit ClientRunState(const asio::any_io_executor& executor)
      : stop(make_stop_signal(executor)), acceptor(executor) {}
  StopSignalPtr stop;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<RemoteJoin>> devices;  // in start order
};

// Defined here, where ClientRunState is complete, because the header only declares it.
ClientRun::~ClientRun() = default;

namespace {

// Picks the protocol for adopting a raw descriptor into the acceptor: v6 only when getsockname
// reports AF_INET6; v4 otherwise, including when getsockname fails.
tcp socket_protocol(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET6)
    return tcp::v6();
  return tcp::v4();
}

}  // namespace

// Only the revoked and expired close codes give a line; any other code gives nothing.
std::optional<std::string> grant_close_line(std::uint16_t close_code) {
  if (close_code == wire::CLOSE_GRANT_REVOKED) return "分享已撤销，远程设备已离线";
  if (close_code == wire::CLOSE_GRANT_EXPIRED) return "分享已到期，远程设备已离线";
  return std::nullopt;
}

// Only http_status errors count, and their detail must begin with the status. A detail beginning
// "410" that contains GRANT_EXPIRED_REASON gives the expired line, and one with neither reason
// gives the general line. One beginning "401" gives the invalid-code line, and any other status
// gives nothing.
std::optional<std::string> grant_refusal_line(const Error& error) {
  if (error.kind != ErrorKind::http_status) return std::nullopt;
  if (error.detail.starts_with("410")) {
    if (error.detail.find(wire::GRANT_EXPIRED_REASON) != std::string::npos) return "分享已到期，远程设备已离线";
    if (error.detail.find(wire::GRANT_REVOKED_REASON) != std::string::npos) return "分享已撤销，远程设备已离线";
    return "分享已失效，远程设备已离线";
  }
  if (error.detail.starts_with("401")) return "分享码无效，远程设备已离线";
  return std::nullopt;
}

namespace {

// Changes every view with `number` under the board's lock; when the device has left and its view
// is erased, nothing happens.
void update_view(RemoteDeviceBoard& board, int number, const std::function<void(RemoteDeviceView&)>& change) {
  std::lock_guard lock(board.mutex);
  for (RemoteDeviceView& view : board.devices)
    if (view.number == number) change(view);
}

}  // namespace

std::unique_ptr<ClientRun> start_client_run(ListenSocket listener, std::vector<RemoteTarget> targets, AppState state,
                                            WarmSettings warm) {
  auto run = std::make_unique<ClientRun>();
  run->state = std::make_shared<ClientRunState>(run->loop.executor());
  run->device_count = targets.size();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const RemoteTarget& target = targets[i];
    auto device = std::make_shared<RemoteJoin>();
    device->number = static_cast<int>(i + 1);
    // A child of the run's stop, so stop_client_run reaches every device, while
    // leave_remote_device stops this one alone.
    device->stop = make_child_stop(run->state->stop);
    // Not a child of the run's stop: only leave_remote_device fires it.
    device->cut = make_stop_signal(run->loop.executor());
    PoolSettings pool{.url = target.grant.empty() ? wire::adb_client_url(target.relay.base, target.remote_port, target.token)
                                                  : wire::adb_client_grant_url(target.relay.base, target.grant),
                      .least = READY_RELAYS,
                      .most = READY_RELAYS_AFTER_BURST,
                      .first_pause = warm.first_pause,
                      .connect_deadline = warm.connect_deadline,
                      .trust = make_relay_trust(target.relay.pin, state),
                      .keep_alive = warm.keep_alive};
    // With several targets, device 2's failed and recovered lines begin "远程设备 2 "; with one, they
    // stay as they are.
    if (targets.size() > 1) {
      // Which of them, when several fail or recover at once.
      const std::string which = "远程设备 " + std::to_string(device->number) + " ";
      pool.failed_line = which + pool.failed_line;
      pool.recovered_line = which + pool.recovered_line;
    }
    if (!target.grant.empty()) {
      // The end of a grant is final: the page shows the device offline, and why.
      const auto show = [board = std::weak_ptr<RemoteDeviceBoard>(run->board),
                         number = device->number](const std::optional<std::string>& line) {
        if (const auto shown = board.lock(); shown && line)
          update_view(*shown, number, [&](RemoteDeviceView& view) {
            view.state = "offline";
            view.note = *line;
          });
        return line;
      };
      pool.final_refusal = [show](const Error& error) { return show(grant_refusal_line(error)); };
      pool.final_close = [show](std::uint16_t code) { return show(grant_close_line(code)); };
    }
    // Copied before the move below, so begin_own_adb can reuse these settings for the own adb's
    // reverses.
    device->relay_settings = pool;
    device->relays = make_relay_pool(std::move(pool), state, device->stop);
    run->state->devices.push_back(device);
    // Views are pushed in the same order as the devices, numbered alike.
    run->board->devices.push_back(RemoteDeviceView{.number = device->number});
  }
  boost::system::error_code ec;
  // The acceptor adopts the descriptor only when there is a device. With none, or when adoption
  // fails, no acceptor owns the descriptor, so it is closed here and null is returned.
  if (!run->state->devices.empty())
    run->state->acceptor.assign(socket_protocol(listener.fd), listener.fd, ec);
  if (run->state->devices.empty() || ec) {
    ::close(listener.fd);
    return nullptr;
  }
  run->listen_fd = listener.fd;
  run->port = listener.port;
  // Only the first device serves the listener: its stop closes the acceptor, and its cut ends the
  // tunnels the listener started.
  const std::shared_ptr<RemoteJoin>& first = run->state->devices.front();
  asio::co_spawn(run->loop.executor(),
                 accept_local_connections(run->state->acceptor, first->relays, first->stop, state, first->cut),
                 [keep = run->state](std::exception_ptr failure) { rethrow_failure(failure); });
  if (!run->loop.start()) return nullptr;
  return run;
}

void begin_warm_up(ClientRun& run) {
  // Posted because the devices and their pools are used on the loop only.
  asio::post(run.loop.executor(), [state = run.state] {
    for (const auto& device : state->devices) start_relay_pool(device->relays);
  });
}

void begin_own_adb(ClientRun& run, AppState state, std::uint16_t client_port, OwnAdbSettings settings) {
  for (const auto& device : run.state->devices) {
    OwnAdbSettings own = settings;
    // An empty reverse_pool URL means the caller gave none, so the device's own client-pool
    // settings are used.
    if (own.reverse_pool.url.empty()) own.reverse_pool = device->relay_settings;
    own.on_news = [board = std::weak_ptr<RemoteDeviceBoard>(run.board), number = device->number](const JoinNews& news) {
      if (const auto shown = board.lock())
        update_view(*shown, number, [&](RemoteDeviceView& view) {
          // A grant's final refusal outlasts what the join sees afterwards.
          if (view.state == "offline" && !view.note.empty() && news.state != "device" && view.note.starts_with("分享"))
            return;
          view.serial = news.serial;
          view.address = news.address;
          view.state = news.state;
          view.note = news.note;
        });
    };
    // Only device 1 joins on the client port; the others pass 0.
    const std::uint16_t port = device->number == 1 ? client_port : 0;
    asio::co_spawn(run.loop.executor(), join_own_adb(device->relays, state, device->stop, port, std::move(own)),
                   [keep = run.state](std::exception_ptr failure) { rethrow_failure(failure); });
  }
}

bool leave_remote_device(ClientRun& run, int number) {
  // Numbers outside 1..device_count, and repeats, are refused.
  if (number < 1 || static_cast<std::size_t>(number) > run.device_count) return false;
  if (std::find(run.left.begin(), run.left.end(), number) != run.left.end()) return false;
  run.left.push_back(number);
  {
    std::lock_guard lock(run.board->mutex);
    // Erased at once on the owner's thread; news that arrives later finds no view, and update_view
    // does nothing.
    std::erase_if(run.board->devices, [&](const RemoteDeviceView& view) { return view.number == number; });
  }
  if (number == 1 && run.listen_fd >= 0) {
    // As at the stop: the port is free at once. The descriptor stays the
    // acceptor's until its device's stop closes it, and is not ours to touch
    // after that.
    ::shutdown(run.listen_fd, SHUT_RDWR);
    // -1 makes a later stop_client_run skip the shutdown for this descriptor.
    run.listen_fd = -1;
  }
  asio::post(run.loop.executor(), [state = run.state, number] {
    // Index number - 1, since devices are kept in start order with number = index + 1.
    const auto& device = state->devices.at(static_cast<std::size_t>(number - 1));
    device->cut->stop();
    device->stop->stop();
  });
  return true;
}

// left holds only distinct numbers in range, so its size reaches device_count exactly when every
// device has left.
bool all_devices_left(const ClientRun& run) { return run.left.size() >= run.device_count; }

void stop_client_run(ClientRun& run) {
  // Linux takes a listening socket out of LISTEN at once on shutdown, and the
  // pending accept fails: the port is free before the stop below has run.
  // (The descriptor is still the acceptor's until that stop closes it.)
  if (run.listen_fd >= 0) ::shutdown(run.listen_fd, SHUT_RDWR);
  run.listen_fd = -1;
  // Posted, because ClientRunState is touched only on the loop.
  asio::post(run.loop.executor(), [state = run.state] { state->stop->stop(); });
}

StartClientResult start_client_mode(const AppState& state, std::uint16_t remote_port, const std::string& token,
                                    std::uint16_t local_port, RelayTarget relay, WarmSettings warm,
                                    const std::string& grant) {
  // Wraps the single target in a one-element list.
  return start_client_mode(
      state, {RemoteTarget{.relay = std::move(relay), .token = token, .remote_port = remote_port, .grant = grant}},
      local_port, warm);
}

StartClientResult start_client_mode(const AppState& state, std::vector<RemoteTarget> targets,
                                    std::uint16_t local_port, WarmSettings warm) {
  if (targets.empty()) return {.run = nullptr, .error = {ErrorKind::plain, "no remote device"}};
  ListenSocket bound = bind_client_listener("127.0.0.1", local_port);
  if (bound.fd < 0) return {.run = nullptr, .error = bound.error};
  const std::uint16_t port = bound.port;
  const std::size_t count = targets.size();
  // Copied before `targets` is moved into the run, for the log line below.
  const RemoteTarget first = targets.front();
  StartClientResult result{.run = start_client_run(std::move(bound), std::move(targets), state, warm), .error = {}};
  if (!result.run) {
    result.error = {ErrorKind::plain, "cannot start a thread for client mode"};
    return result;
  }
  // Set only once the run has started; a failed start leaves the flag untouched.
  state.client_running->store(true);
  const std::string local = "本机 127.0.0.1:" + std::to_string(port);
  // With several devices, the line says the local port maps to device 1; with a single target, it
  // shows the remote port, or says a grant is used.
  if (count > 1)
    push_log(state, "客户端模式启动，" + std::to_string(count) + " 台远程设备，" + local + " 对应第 1 台");
  else if (first.grant.empty())
    push_log(state, "客户端模式启动，远端端口 " + std::to_string(first.remote_port) + "，" + local);
  else
    push_log(state, "客户端模式启动，使用分享，" + local);
  return result;
}

void stop_client_mode(const AppState& state, ClientRun* run) {
  // Cleared even when `run` is null, and then only the flag and the log line change.
  state.client_running->store(false);
  if (run != nullptr) stop_client_run(*run);
  push_log(state, "客户端模式停止");
}

}  // namespace zorvane
