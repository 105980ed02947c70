/*
 * Serves the control page's requests. handle_control_request refuses requests whose host, or for
 * actions whose origin, fails the guard's checks, picks an action by path prefix, and runs it
 * against the shared AppState and the ControlSide kept by the control loop. Grant, revoke-grant
 * and leave-device answer in JSON; every other request gets the page, rendered from the device
 * listing, the log and the side's state. Started runs are held in ControlSide, and stopped ones
 * are kept until their loops finish; join_finished_runs joins them before each later action. An
 * answered action waits for the log writer so that the page shows its lines.
 */
#include "control/control_actions.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <nlohmann/json.hpp>

#include "adb/device_list.hpp"
#include "app/event_log.hpp"
#include "control/page_render.hpp"
#include "control/relay_setting.hpp"
#include "control/relay_setting_file.hpp"
#include "control/request_guard.hpp"
#include "app/loop_signal.hpp"
#include "link/relay_url.hpp"
#include "wire/invite.hpp"

namespace zorvane {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t DEFAULT_REMOTE_PORT = 22000;

// Gives fallback when value is not an object, lacks the key, or holds a non-string there, so
// callers can pass a failed parse straight in.
std::string string_or(const nlohmann::json& value, const char* name, std::string fallback) {
  const auto it = value.is_object() ? value.find(name) : value.end();
  if (it != value.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

SharedListing& listing_of(ControlSide& side, const asio::any_io_executor& executor) {
  // The listing is made on first use, on the executor of that first request, and is then shared by
  // every later request.
  if (!side.listing) side.listing = std::make_unique<SharedListing>(executor, side.listing_time_limit);
  return *side.listing;
}

// The listing may take seconds, and other requests are served meanwhile:
// whatever they did is looked at again once it is in. Another start may
// have started the mode, and a stop that came after this request must win
// (it took effect at once, and the user saw it).
asio::awaitable<std::string> start_server(std::string_view body, const AppState& state, ControlSide& side,
                                          std::optional<DeviceList>& listed) {
  // A token in the body is saved even when the start is then refused, so the page shows what the
  // user typed.
  if (std::optional<std::string> token = start_server_token(body)) write_token(state, std::move(*token));
  if (state.server_running->load()) co_return "错误：服务端已在运行";
  std::string token = read_token(state);
  if (token.empty()) co_return "错误：请填写访问令牌";
  // Every stop_server raises server_stops, so a changed count after the listing means a stop
  // arrived while this request waited.
  const std::uint64_t stops_before = side.server_stops;
  const auto executor = co_await asio::this_coro::executor;
  // The listing stays in listed whatever follows, so the page answering this request reuses it
  // instead of listing again.
  listed = co_await current_devices(listing_of(side, executor), state);
  if (side.server_stops != stops_before) co_return "错误：服务端已停止";
  if (state.server_running->load()) co_return "错误：服务端已在运行";
  if (listed->empty()) co_return side.listing->adb_missing ? "错误：未找到 adb 程序" : "错误：未发现已连接设备";
  StartServerResult started = start_server_mode(state, *listed, std::move(token), side.relay, side.grants);
  if (!started.run) co_return "错误：" + error_text(started.error);
  side.server_run = std::move(started.run);
  co_return "服务端模式已启动";
}

std::string stop_server(const AppState& state, ControlSide& side) {
  // Raised first, so that a start_server still waiting on its listing sees this stop and gives up.
  ++side.server_stops;
  side.grants->clear();
  stop_server_mode(state, side.server_run.get());
  // The run is kept, not destroyed: its loop may still be finishing, and join_finished_runs joins
  // it later without blocking.
  if (side.server_run) side.stopped_server_runs.push_back(std::move(side.server_run));
  return "服务端模式已停止";
}

// Every invite is read before anything starts: one bad line starts nothing.
// Two invites that lead to the same device through the same relay are one
// too many.
std::string start_client(std::string_view body, const AppState& state, ControlSide& side) {
  StartClientBody parsed = parse_start_client_body(body);
  if (!parsed.error.empty()) return "错误：" + parsed.error;
  std::vector<RemoteTarget> targets;
  for (std::size_t i = 0; i < parsed.invites.size(); ++i) {
    const ClientInvite invite = read_client_invite(parsed.invites[i].text);
    // The position is named only when several invites were given, for example 第 2 个邀请： for the
    // second of three.
    const std::string which = parsed.invites.size() > 1 ? "第 " + std::to_string(i + 1) + " 个邀请：" : "";
    if (!invite.error.empty()) return "错误：" + which + invite.error;
    // An invite carrying a grant gets remote_port zero. Only a token invite uses the entry's port,
    // which is DEFAULT_REMOTE_PORT (22000) unless the body named one.
    RemoteTarget target{.relay = invite.relay,
                        .token = invite.token,
                        .remote_port = invite.grant.empty() ? parsed.invites[i].remote_port : std::uint16_t{0},
                        .grant = invite.grant};
    for (std::size_t j = 0; j < targets.size(); ++j) {
      const RemoteTarget& earlier = targets[j];
      // Entries with the same relay base, grant, token and port are refused; the same token invite
      // pasted twice gives 第 2 个邀请与第 1 个是同一台设备.
      if (earlier.relay.base == target.relay.base && earlier.grant == target.grant && earlier.token == target.token &&
          earlier.remote_port == target.remote_port)
        return "错误：第 " + std::to_string(i + 1) + " 个邀请与第 " + std::to_string(j + 1) + " 个是同一台设备";
    }
    targets.push_back(std::move(target));
  }
  // A grant's code is not the user's token and never takes its place.
  if (targets.empty()) write_token(state, std::move(parsed.token));
  // The token was saved before this check, so a refused start still keeps the token the user
  // typed.
  if (state.client_running->load()) return "错误：客户端已运行";
  if (targets.empty())
    targets.push_back(RemoteTarget{.relay = side.relay, .token = read_token(state), .remote_port = parsed.remote_port});
  StartClientResult started = start_client_mode(state, std::move(targets), side.client_port);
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
  // Checked before parsing, so while either mode runs, even a malformed body gets this same
  // refusal.
  if (state.server_running->load() || state.client_running->load()) return "错误：请先停止服务端和客户端模式";
  SetRelayRequest request = parse_set_relay_body(body);
  if (!request.error.empty()) return "错误：" + request.error;
  // Saved first and assigned only on success, so a failed save leaves side.relay and the token
  // unchanged.
  if (const std::string failed = save_relay_setting(side.relay_setting_file, request.target); !failed.empty())
    return "错误：无法保存中继设置：" + failed;
  side.relay = std::move(request.target);
  if (request.token) write_token(state, std::move(*request.token));
  return "中继已设置：" + side.relay.base;
}

// How long a grant request waits for its relay's answer.
constexpr auto GRANT_ANSWER_LIMIT = std::chrono::seconds(15);
// The lifetimes the page offers, in seconds: one hour, one day and seven days. parse_grant_body
// accepts other values only when any_lifetime allows them.
constexpr std::int64_t GRANT_LIFETIMES[] = {3600, 86400, 7 * 86400};

ControlResponse json_answer(unsigned status, const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing during
  // dump.
  return {.status = status,
          .body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          .content_type = "application/json"};
}

ControlResponse json_error(unsigned status, const std::string& error) {
  return json_answer(status, {{"error", error}});
}

std::string iso_time(std::int64_t seconds) {
  // Converts to UTC, so 0 gives 1970-01-01T00:00:00Z; the 32-byte buffer holds those 20 characters
  // and the terminator.
  const std::time_t time = seconds;
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The relay's answer, back on the control loop; nothing when none came in time.
using GrantAsk = std::function<bool(GrantDesk::Answered)>;

asio::awaitable<std::optional<wire::GrantAnswer>> await_grant_answer(const GrantAsk& ask) {
  struct Waiting {
    explicit Waiting(const asio::any_io_executor& executor) : signal(executor) {}
    LoopSignal signal;
    std::optional<wire::GrantAnswer> answer;
  };
  const auto executor = co_await asio::this_coro::executor;
  // Shared, so that an answer arriving after the timeout still has a live object to write into.
  const auto waiting = std::make_shared<Waiting>(executor);
  // The callback only posts to this coroutine's executor, so the answer is stored and the wait
  // ended on this loop, whichever thread calls it.
  const bool sent = ask([executor, waiting](const wire::GrantAnswer& answer) {
    asio::post(executor, [waiting, answer] {
      waiting->answer = answer;
      waiting->signal.notify();
    });
  });
  // A false return from ask is reported as the no-device error, which both callers turn into a
  // 409.
  if (!sent) co_return wire::GrantAnswer{.request = 0, .error = "no-device"};
  // The answer comes on this loop, so it cannot slip in before the wait.
  waiting->signal.timer.expires_after(GRANT_ANSWER_LIMIT);
  co_await waiting->signal.wait();
  co_return waiting->answer;
}

asio::awaitable<ControlResponse> grant(std::string_view body, const AppState& state, ControlSide& side) {
  const GrantBody parsed = parse_grant_body(body, side.any_grant_lifetime);
  if (!parsed.error.empty()) co_return json_error(400, parsed.error);
  if (!state.server_running->load()) co_return json_error(409, "server mode is off");
  const RelayUrlResult place = parse_relay_url(side.relay.base);
  if (!place.address) co_return json_error(409, place.error);
  const std::string serial = parsed.serial;
  const std::int64_t seconds = parsed.seconds;
  const std::shared_ptr<GrantDesk> desk = side.grants;
  // The reference captures point into this coroutine's frame, which outlives the call to
  // await_grant_answer.
  const GrantAsk ask = [&](GrantDesk::Answered done) { return desk->make(serial, seconds, std::move(done)); };
  const auto answer = co_await await_grant_answer(ask);
  if (!answer) co_return json_error(409, "the relay did not answer");
  // no-device includes the false return of make that await_grant_answer reports.
  if (answer->error == "no-device")
    co_return json_error(409, "no shared device " + serial + " registered with a relay that makes grants");
  if (!answer->error.empty()) co_return json_error(409, answer->error);
  // The invite names the configured relay's host, port and pin, carries the grant's code and no
  // token, so it never holds the user's token.
  const wire::Invite invite{.host = place.address->host, .port = place.address->port, .pin = side.relay.pin,
                            .token = {}, .grant = answer->code};
  push_log(state, serial + ": 已创建分享 " + answer->grant.id + "，到期 " + iso_time(answer->grant.expires));
  co_return json_answer(200, {{"invite", wire::write_invite(invite)},
                              {"id", answer->grant.id},
                              {"expires", iso_time(answer->grant.expires)}});
}

asio::awaitable<ControlResponse> revoke_grant(std::string_view body, const AppState& state, ControlSide& side) {
  const std::optional<std::string> id = parse_revoke_body(body);
  if (!id) co_return json_error(400, "the body must be {\"id\": \"8 lower-case hex digits\"}");
  if (!state.server_running->load()) co_return json_error(409, "server mode is off");
  const std::shared_ptr<GrantDesk> desk = side.grants;
  // serial_of finds the device for the id; an id it does not know is refused before any relay is
  // asked.
  const std::optional<std::string> serial = desk->serial_of(*id);
  if (!serial) co_return json_error(409, "no live grant " + *id);
  const GrantAsk ask = [&](GrantDesk::Answered done) { return desk->revoke(*serial, *id, std::move(done)); };
  const auto answer = co_await await_grant_answer(ask);
  if (!answer) co_return json_error(409, "the relay did not answer");
  if (answer->error == "no-device") co_return json_error(409, "the device " + *serial + " is not registered now");
  if (!answer->error.empty()) co_return json_error(409, answer->error);
  push_log(state, *serial + ": 已撤销分享 " + *id);
  co_return json_answer(200, {{"ok", true}});
}

// One remote device of client mode ends, the others go on; leaving the last
// one is stopping client mode.
ControlResponse leave_device(std::string_view body, const AppState& state, ControlSide& side) {
  const std::optional<int> number = parse_leave_body(body);
  if (!number) return json_error(400, "the body must be {\"device\": N}, N a remote device's number from 1");
  // Both the flag and a held client run are needed before the board can be read.
  if (!state.client_running->load() || !side.client_run) return json_error(409, "client mode is off");
  const std::vector<RemoteDeviceView> shown = read_board(*side.client_run->board);
  const auto view = std::find_if(shown.begin(), shown.end(),
                                 [&](const RemoteDeviceView& v) { return v.number == *number; });
  // The number must be on the board, and leave_remote_device must accept it; the board view is
  // kept for its address in the log line.
  if (view == shown.end() || !leave_remote_device(*side.client_run, *number))
    return json_error(409, "no remote device " + std::to_string(*number) + " in client mode");
  std::string what = "已断开远程设备 " + std::to_string(*number);
  if (!view->address.empty()) what += "（" + view->address + "）";
  push_log(state, what);
  // Leaving the last device stops client mode through the same path as the stop action.
  if (all_devices_left(*side.client_run)) stop_client(state, side);
  side.last_result = what;
  // The page loaded after the answer shows these lines.
  wait_log_written(state);
  return json_answer(200, {{"ok", true}});
}

template <class Run>
void drop_finished(std::vector<std::unique_ptr<Run>>& runs) {
  // try_join joins only finished loops and never waits, so a run still winding down stays listed.
  // Erasing a joined run destroys a RunLoop whose thread is no longer joinable.
  std::erase_if(runs, [](const std::unique_ptr<Run>& run) { return run->loop.try_join(); });
}

std::string status_text(const AppState& state) {
  // Server mode is reported first when both flags are set.
  if (state.server_running->load()) return "服务端运行中";
  if (state.client_running->load()) return "客户端运行中";
  return "空闲";
}

}  // namespace

ControlResponse refusal_page(unsigned status) {
  // Any status other than 403 and 413 gets the 400 text.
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
  // Matching is by prefix, so a query string as in /api/stop-server?x=1 still selects its action.
  // No prefix here starts another, so their order does not matter.
  if (target.starts_with("/api/start-server")) return Action::start_server;
  if (target.starts_with("/api/stop-server")) return Action::stop_server;
  if (target.starts_with("/api/start-client")) return Action::start_client;
  if (target.starts_with("/api/stop-client")) return Action::stop_client;
  if (target.starts_with("/api/set-relay")) return Action::set_relay;
  if (target.starts_with("/api/grant")) return Action::grant;
  if (target.starts_with("/api/revoke-grant")) return Action::revoke_grant;
  if (target.starts_with("/api/leave-device")) return Action::leave_device;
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
  // A body that is not JSON yields an empty StartClientBody with no error.
  if (value.is_discarded()) return {};
  StartClientBody parsed{.token = string_or(value, "token", ""), .remote_port = DEFAULT_REMOTE_PORT};
  // The parser keeps a non-negative integer literal that fits in 64 bits as
  // unsigned; negative ones, fractions, exponents and larger numbers are not.
  const auto port = value.is_object() ? value.find("port") : value.end();
  if (port != value.end() && port->is_number_unsigned())
    parsed.remote_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  const auto own_adb = value.is_object() ? value.find("ownAdb") : value.end();
  if (own_adb != value.end() && own_adb->is_boolean()) parsed.own_adb = own_adb->get<bool>();
  // A non-object, such as an array or a bare string, keeps the token empty, the default port and
  // no invites, with no error.
  if (!value.is_object()) return parsed;
  const auto entry_of = [&](const nlohmann::json& item) -> std::optional<StartClientBody::InviteEntry> {
    const nlohmann::json* text = &item;
    // An entry inherits the body's port unless it is an object with its own port, which must be an
    // unsigned integer up to 65535.
    std::uint16_t port = parsed.remote_port;
    if (item.is_object()) {
      const auto inner = item.find("invite");
      if (inner == item.end()) return std::nullopt;
      text = &*inner;
      const auto own_port = item.find("port");
      if (own_port != item.end()) {
        if (!own_port->is_number_unsigned() || own_port->get<std::uint64_t>() > 65535) return std::nullopt;
        port = static_cast<std::uint16_t>(own_port->get<std::uint64_t>());
      }
    }
    if (!text->is_string()) return std::nullopt;
    const std::string& given = text->get_ref<const std::string&>();
    // An entry made only of spaces, tabs, CR or LF is refused as empty.
    if (given.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return StartClientBody::InviteEntry{.text = given, .remote_port = port};
  };
  // A single invite wins over invites when both are present, and it is taken without the per-entry
  // checks.
  if (const auto invite = value.find("invite"); invite != value.end()) {
    if (invite->is_string())
      parsed.invites.push_back({.text = invite->get<std::string>(), .remote_port = parsed.remote_port});
    else
      parsed.error = "邀请必须是文本";
  } else if (const auto invites = value.find("invites"); invites != value.end()) {
    if (!invites->is_array()) {
      parsed.error = "invites 必须是邀请文本的列表";
      return parsed;
    }
    // Stops at the first bad entry, whose number, counted from 1, goes into the error.
    for (std::size_t i = 0; i < invites->size() && parsed.error.empty(); ++i) {
      if (const auto entry = entry_of((*invites)[i]))
        parsed.invites.push_back(*entry);
      else
        parsed.error = "第 " + std::to_string(i + 1) + " 个邀请不是邀请文本（或 {\"invite\", \"port\"}）";
    }
    if (!parsed.error.empty()) {
      // On any error the list is emptied, so a caller never starts from a partial set.
      parsed.invites.clear();
    } else if (parsed.invites.empty()) {
      parsed.error = "请至少填写一个邀请";
    } else if (parsed.invites.size() > REMOTE_DEVICES_MOST) {
      parsed.error = "一次最多加入 " + std::to_string(REMOTE_DEVICES_MOST) + " 台远程设备";
      parsed.invites.clear();
    }
  }
  if (!parsed.error.empty()) return parsed;
  // Only the user's own adb can hold more than one: the client port serves the first.
  if (parsed.invites.size() > 1 && !parsed.own_adb) {
    parsed.error = "多台远程设备需要加入本机 adb";
    parsed.invites.clear();
  }
  return parsed;
}

GrantBody parse_grant_body(std::string_view body, bool any_lifetime) {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return {.serial = {}, .seconds = 0, .error = "the body must be a JSON object"};
  // Errors keep their order: a bad serial is reported even when seconds is also wrong.
  GrantBody parsed{.serial = string_or(value, "serial", ""), .seconds = 0};
  if (parsed.serial.empty()) parsed.error = "serial must be a device's serial";
  const auto seconds = value.find("seconds");
  if (seconds == value.end() || !seconds->is_number_integer()) {
    if (parsed.error.empty()) parsed.error = "seconds must be a whole number";
    return parsed;
  }
  parsed.seconds = seconds->get<std::int64_t>();
  const bool offered = std::find(std::begin(GRANT_LIFETIMES), std::end(GRANT_LIFETIMES), parsed.seconds) !=
                       std::end(GRANT_LIFETIMES);
  // For example, 7200 is refused unless any_lifetime is set; with it, any value from 1 to
  // wire::GRANT_SECONDS_MOST is allowed.
  const bool allowed = offered || (any_lifetime && parsed.seconds >= 1 && parsed.seconds <= wire::GRANT_SECONDS_MOST);
  if (!allowed && parsed.error.empty()) parsed.error = "seconds must be 3600, 86400 or 604800";
  return parsed;
}

std::optional<std::string> parse_revoke_body(std::string_view body) {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  const std::string id = string_or(value, "id", "");
  // A failed parse or a missing id gives an empty string here, which the length check refuses;
  // 0a1b2c3d passes, and 0A1B2C3D does not.
  if (id.size() != 8 || id.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return id;
}

std::optional<int> parse_leave_body(std::string_view body) {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  const auto device = value.is_object() ? value.find("device") : value.end();
  // A negative number parses as signed, not unsigned, so -1 is refused here rather than wrapped.
  if (device == value.end() || !device->is_number_unsigned()) return std::nullopt;
  const std::uint64_t number = device->get<std::uint64_t>();
  if (number < 1 || number > REMOTE_DEVICES_MOST) return std::nullopt;
  return static_cast<int>(number);
}

asio::awaitable<std::string> run_action(Action action, std::string_view body, const AppState& state,
                                        ControlSide& side, std::optional<DeviceList>& listed) {
  switch (action) {
    case Action::start_server: co_return co_await start_server(body, state, side, listed);
    case Action::stop_server: co_return stop_server(state, side);
    case Action::start_client: co_return start_client(body, state, side);
    case Action::stop_client: co_return stop_client(state, side);
    case Action::set_relay: co_return set_relay(body, state, side);
    case Action::grant:
    case Action::revoke_grant:
    case Action::leave_device:
    case Action::none: break;
  }
  // handle_control_request answers grant, revoke-grant and leave-device itself and calls this only
  // for other actions, so none of its calls reaches this OK.
  co_return "OK";
}

asio::awaitable<ControlResponse> handle_control_request(ControlRequest request, const AppState& state,
                                                        ControlSide& side) {
  // The host check covers every request, the page included; the origin check covers only actions.
  if (!host_allowed(request.host)) co_return refusal_page(403);
  const Action action = choose_action(request.target);
  if (action != Action::none) {
    const RequestOrigin origin{.host = request.host, .origin = request.origin, .sec_fetch_site = request.sec_fetch_site};
    if (!action_origin_allowed(origin)) co_return refusal_page(403);
  }

  // The grant actions answer in JSON: the invite is shown once, by the
  // page's script, and never written into the page itself.
  if (action == Action::grant || action == Action::revoke_grant || action == Action::leave_device) {
    join_finished_runs(side);
    // Any method but POST gets 405 here, whereas the page actions run a non-POST request with an
    // empty body.
    if (request.method != "POST") co_return json_error(405, "POST only");
    const std::string_view body = request.body;
    if (action == Action::leave_device) co_return leave_device(body, state, side);
    if (action == Action::grant) co_return co_await grant(body, state, side);
    co_return co_await revoke_grant(body, state, side);
  }

  std::optional<DeviceList> listed;  // start-server's own listing serves the page too
  if (action != Action::none) {
    join_finished_runs(side);
    // A non-POST request to an action runs it with an empty body, so start-server, for example,
    // then uses the saved token.
    const std::string_view body = request.method == "POST" ? std::string_view(request.body) : std::string_view();
    const std::string result = co_await run_action(action, body, state, side, listed);
    // Kept on the side, so that later page loads show the result too, and not only this answer.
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
  if (state.client_running->load() && side.client_run) page.remote_devices = read_board(*side.client_run->board);
  if (state.server_running->load()) {
    // Only listed devices the desk can grant for are offered, and grants are shown only while
    // server mode runs.
    for (const Device& device : page.devices)
      if (side.grants->can_grant(device.serial)) page.grantable.push_back(device.serial);
    page.grants = side.grants->grants();
  }
  co_return ControlResponse{.status = 200, .body = render_page(page)};
}

}  // namespace zorvane
