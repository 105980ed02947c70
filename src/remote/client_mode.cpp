#include "remote/client_mode.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "app/event_log.hpp"
#include "remote/own_adb.hpp"
#include "wire/grant_messages.hpp"
#include "wire/relay_protocol.hpp"

namespace zorvane {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ClientRunState {
  explicit ClientRunState(const asio::any_io_executor& executor)
      : stop(make_stop_signal(executor)), acceptor(executor) {}
  StopSignalPtr stop;
  tcp::acceptor acceptor;
  RelayPoolPtr relays;
  PoolSettings relay_settings;  // the client connections', for the own adb's reverses
};

ClientRun::~ClientRun() = default;

namespace {

tcp socket_protocol(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET6)
    return tcp::v6();
  return tcp::v4();
}

}  // namespace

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

std::unique_ptr<ClientRun> start_client_run(ListenSocket listener, std::uint16_t remote_port,
                                            const std::string& token, AppState state, RelayTarget relay,
                                            WarmSettings warm, const std::string& grant) {
  auto run = std::make_unique<ClientRun>();
  run->state = std::make_shared<ClientRunState>(run->loop.executor());
  PoolSettings pool{.url = grant.empty() ? wire::adb_client_url(relay.base, remote_port, token)
                                         : wire::adb_client_grant_url(relay.base, grant),
                    .least = READY_RELAYS,
                    .most = READY_RELAYS_AFTER_BURST,
                    .first_pause = warm.first_pause,
                    .connect_deadline = warm.connect_deadline,
                    .trust = make_relay_trust(relay.pin, state),
                    .keep_alive = warm.keep_alive};
  if (!grant.empty()) pool.final_refusal = grant_refusal_line;
  run->state->relay_settings = pool;
  run->state->relays = make_relay_pool(std::move(pool), state, run->state->stop);
  boost::system::error_code ec;
  run->state->acceptor.assign(socket_protocol(listener.fd), listener.fd, ec);
  if (ec) {
    ::close(listener.fd);
    return nullptr;
  }
  run->listen_fd = listener.fd;
  run->port = listener.port;
  asio::co_spawn(run->loop.executor(),
                 accept_local_connections(run->state->acceptor, run->state->relays, run->state->stop, state),
                 [keep = run->state](std::exception_ptr failure) { rethrow_failure(failure); });
  if (!run->loop.start()) return nullptr;
  return run;
}

void begin_warm_up(ClientRun& run) {
  asio::post(run.loop.executor(), [relays = run.state->relays] { start_relay_pool(relays); });
}

void begin_own_adb(ClientRun& run, AppState state, std::uint16_t client_port, OwnAdbSettings settings) {
  if (settings.reverse_pool.url.empty()) settings.reverse_pool = run.state->relay_settings;
  asio::co_spawn(run.loop.executor(),
                 join_own_adb(run.state->relays, std::move(state), run.state->stop, client_port, settings),
                 [keep = run.state](std::exception_ptr failure) { rethrow_failure(failure); });
}

void stop_client_run(ClientRun& run) {
  // Linux takes a listening socket out of LISTEN at once on shutdown, and the
  // pending accept fails: the port is free before the stop below has run.
  // (The descriptor is still the acceptor's until that stop closes it.)
  ::shutdown(run.listen_fd, SHUT_RDWR);
  asio::post(run.loop.executor(), [state = run.state] { state->stop->stop(); });
}

StartClientResult start_client_mode(const AppState& state, std::uint16_t remote_port, const std::string& token,
                                    std::uint16_t local_port, RelayTarget relay, WarmSettings warm,
                                    const std::string& grant) {
  ListenSocket bound = bind_client_listener("127.0.0.1", local_port);
  if (bound.fd < 0) return {.run = nullptr, .error = bound.error};
  const std::uint16_t port = bound.port;
  StartClientResult result{
      .run = start_client_run(std::move(bound), remote_port, token, state, std::move(relay), warm, grant),
      .error = {}};
  if (!result.run) {
    result.error = {ErrorKind::plain, "cannot start a thread for client mode"};
    return result;
  }
  state.client_running->store(true);
  if (grant.empty())
    push_log(state, "客户端模式启动，远端端口 " + std::to_string(remote_port) + "，本机 127.0.0.1:" +
                        std::to_string(port));
  else
    push_log(state, "客户端模式启动，使用分享，本机 127.0.0.1:" + std::to_string(port));
  return result;
}

void stop_client_mode(const AppState& state, ClientRun* run) {
  state.client_running->store(false);
  if (run != nullptr) stop_client_run(*run);
  push_log(state, "客户端模式停止");
}

}  // namespace zorvane
