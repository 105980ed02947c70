#include "control/control_actions.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "adb/device_list.hpp"
#include "app/event_log.hpp"
#include "control/page_render.hpp"
#include "control/relay_setting.hpp"
#include "control/relay_setting_file.hpp"
#include "control/request_guard.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t DEFAULT_REMOTE_PORT = 22000;

std::string string_or(const nlohmann::json& value, const char* name, std::string fallback) {
  const auto it = value.is_object() ? value.find(name) : value.end();
  if (it != value.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

SharedListing& listing_of(ControlSide& side, const asio::any_io_executor& executor) {
  if (!side.listing) side.listing = std::make_unique<SharedListing>(executor, side.listing_time_limit);
  return *side.listing;
}

// The listing may take seconds, and other requests are served meanwhile:
// whatever they did is looked at again once it is in. Another start may
// have started the mode, and a stop that came after this request must win
// (it took effect at once, and the user saw it).
asio::awaitable<std::string> start_server(std::string_view body, const AppState& state, ControlSide& side,
                                          std::optional<DeviceList>& listed) {
  if (std::optional<std::string> token = start_server_token(body)) write_token(state, std::move(*token));
  if (state.server_running->load()) co_return "错误：服务端已在运行";
  std::string token = read_token(state);
  if (token.empty()) co_return "错误：请填写访问令牌";
  const std::uint64_t stops_before = side.server_stops;
  const auto executor = co_await asio::this_coro::executor;
  listed = co_await current_devices(listing_of(side, executor), state);
  if (side.server_stops != stops_before) co_return "错误：服务端已停止";
  if (state.server_running->load()) co_return "错误：服务端已在运行";
  if (listed->empty()) co_return side.listing->adb_missing ? "错误：未找到 adb 程序" : "错误：未发现已连接设备";
  StartServerResult started = start_server_mode(state, *listed, std::move(token), side.relay);
  if (!started.run) co_return "错误：" + error_text(started.error);
  side.server_run = std::move(started.run);
  co_return "服务端模式已启动";
}

std::string stop_server(const AppState& state, ControlSide& side) {
  ++side.server_stops;
  stop_server_mode(state, side.server_run.get());
  if (side.server_run) side.stopped_server_runs.push_back(std::move(side.server_run));
  return "服务端模式已停止";
}

std::string start_client(std::string_view body, const AppState& state, ControlSide& side) {
  StartClientBody parsed = parse_start_client_body(body);
  write_token(state, std::move(parsed.token));
  if (state.client_running->load()) return "错误：客户端已运行";
  StartClientResult started =
      start_client_mode(state, parsed.remote_port, read_token(state), side.client_port, side.relay);
  if (!started.run) return "错误：5038 被占用：" + error_text(started.error);
  begin_warm_up(*started.run);
  if (parsed.own_adb) begin_own_adb(*started.run, state, started.run->port);
  side.client_run = std::move(started.run);
  return "客户端模式已启动";
}

std::string stop_client(const AppState& state, ControlSide& side) {
  stop_client_mode(state, side.client_run.get());
  if (side.client_run) side.stopped_client_runs.push_back(std::move(side.client_run));
  return "客户端模式已停止";
}

// Both modes take the relay as they start, so it changes only while neither
// runs. The setting is on disk before it counts: one that could not be kept
// changes nothing.
std::string set_relay(std::string_view body, const AppState& state, ControlSide& side) {
  if (state.server_running->load() || state.client_running->load()) return "错误：请先停止服务端和客户端模式";
  SetRelayRequest request = parse_set_relay_body(body);
  if (!request.error.empty()) return "错误：" + request.error;
  if (const std::string failed = save_relay_setting(side.relay_setting_file, request.target); !failed.empty())
    return "错误：无法保存中继设置：" + failed;
  side.relay = std::move(request.target);
  if (request.token) write_token(state, std::move(*request.token));
  return "中继已设置：" + side.relay.base;
}

template <class Run>
void drop_finished(std::vector<std::unique_ptr<Run>>& runs) {
  std::erase_if(runs, [](const std::unique_ptr<Run>& run) { return run->loop.try_join(); });
}

std::string status_text(const AppState& state) {
  if (state.server_running->load()) return "服务端运行中";
  if (state.client_running->load()) return "客户端运行中";
  return "空闲";
}

}  // namespace

ControlResponse refusal_page(unsigned status) {
  std::string_view text = "400：请求无法解析";
  if (status == 403) text = "403：只接受本机控制页的请求";
  if (status == 413) text = "413：请求内容过大";
  return {.status = status,
          .body = "<!doctype html><meta charset=utf-8><title>Zorvane</title>" + std::string(text) + "\n"};
}

void join_finished_runs(ControlSide& side) {
  drop_finished(side.stopped_server_runs);
  drop_finished(side.stopped_client_runs);
}

Action choose_action(std::string_view target) {
  if (target.starts_with("/api/start-server")) return Action::start_server;
  if (target.starts_with("/api/stop-server")) return Action::stop_server;
  if (target.starts_with("/api/start-client")) return Action::start_client;
  if (target.starts_with("/api/stop-client")) return Action::stop_client;
  if (target.starts_with("/api/set-relay")) return Action::set_relay;
  return Action::none;
}

std::optional<std::string> start_server_token(std::string_view body) {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;  // a failed parse gives "discarded", not an object
  const auto it = value.find("token");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

StartClientBody parse_start_client_body(std::string_view body) {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return {};
  StartClientBody parsed{.token = string_or(value, "token", ""), .remote_port = DEFAULT_REMOTE_PORT};
  // The parser keeps a non-negative integer literal that fits in 64 bits as
  // unsigned; negative ones, fractions, exponents and larger numbers are not.
  const auto port = value.is_object() ? value.find("port") : value.end();
  if (port != value.end() && port->is_number_unsigned())
    parsed.remote_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  const auto own_adb = value.is_object() ? value.find("ownAdb") : value.end();
  if (own_adb != value.end() && own_adb->is_boolean()) parsed.own_adb = own_adb->get<bool>();
  return parsed;
}

asio::awaitable<std::string> run_action(Action action, std::string_view body, const AppState& state,
                                        ControlSide& side, std::optional<DeviceList>& listed) {
  switch (action) {
    case Action::start_server: co_return co_await start_server(body, state, side, listed);
    case Action::stop_server: co_return stop_server(state, side);
    case Action::start_client: co_return start_client(body, state, side);
    case Action::stop_client: co_return stop_client(state, side);
    case Action::set_relay: co_return set_relay(body, state, side);
    case Action::none: break;
  }
  co_return "OK";
}

asio::awaitable<ControlResponse> handle_control_request(ControlRequest request, const AppState& state,
                                                        ControlSide& side) {
  if (!host_allowed(request.host)) co_return refusal_page(403);
  const Action action = choose_action(request.target);
  if (action != Action::none) {
    const RequestOrigin origin{.host = request.host, .origin = request.origin, .sec_fetch_site = request.sec_fetch_site};
    if (!action_origin_allowed(origin)) co_return refusal_page(403);
  }

  std::optional<DeviceList> listed;  // start-server's own listing serves the page too
  if (action != Action::none) {
    join_finished_runs(side);
    const std::string_view body = request.method == "POST" ? std::string_view(request.body) : std::string_view();
    const std::string result = co_await run_action(action, body, state, side, listed);
    side.last_result = result;
    // The page answering an action shows the action's own log line.
    wait_log_written(state);
  }

  PageInputs page;
  if (listed) {
    page.devices = std::move(*listed);
  } else {
    const auto executor = co_await asio::this_coro::executor;
    page.devices = co_await current_devices(listing_of(side, executor), state);
  }
  page.log = join_logs(state);
  page.token = read_token(state);
  page.status = status_text(state);
  page.result = side.last_result;
  page.relay_address = side.relay.base;
  page.relay_pin = side.relay.pin;
  co_return ControlResponse{.status = 200, .body = render_page(page)};
}

}  // namespace zorvane
