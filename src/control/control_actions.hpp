#pragma once
// The control server's actions and the page it answers with, apart from HTTP:
// the server hands each parsed request here and sends back what comes out.
// Everything here runs on the control-server thread, one request at a time.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "control/device_listing.hpp"
#include "link/relay_trust.hpp"
#include "remote/client_mode.hpp"
#include "sharing/grant_desk.hpp"
#include "sharing/server_mode.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

struct ControlRequest {
  std::string method;
  std::string target;  // as received: path and query, not decoded
  std::string body;
  std::string host;
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
};

struct ControlResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
};

// What the control server keeps between requests besides AppState: the runs
// of the two modes and the device listing. Owned by the control-server thread.
struct ControlSide {
  std::string last_result;  // what the last action did; shown until the next one
  std::uint16_t client_port = CLIENT_PORT;
  // The relay both modes start with: the user's setting, or the build's own.
  RelayTarget relay{};
  std::string relay_setting_file;  // where set-relay keeps it; empty: nowhere

  std::unique_ptr<ServerRun> server_run;  // the running one, if any
  std::unique_ptr<ClientRun> client_run;
  // Stopped runs whose loops may still have work: a client tunnel still
  // carrying, a name lookup still under way. Each is joined at a later action
  // once its loop has run out of work; nothing here ever waits for one.
  std::vector<std::unique_ptr<ServerRun>> stopped_server_runs;
  std::vector<std::unique_ptr<ClientRun>> stopped_client_runs;

  std::unique_ptr<SharedListing> listing;  // made on the control loop at first use
  std::chrono::steady_clock::duration listing_time_limit = LISTING_TIME_LIMIT;
  std::uint64_t server_stops = 0;          // how many stop-server actions have run
  // Grants of the devices server mode shares, as their relay reports them.
  std::shared_ptr<GrantDesk> grants = std::make_shared<GrantDesk>();
  // Lifetimes a grant may have: the page's three, or (for tests) any number
  // of seconds up to a week.
  bool any_grant_lifetime = false;
};

// Joins and drops the stopped runs that have finished. Never waits.
void join_finished_runs(ControlSide& side);

enum class Action {
  none, start_server, stop_server, start_client, stop_client, set_relay, grant, revoke_grant, leave_device
};

// By byte-exact prefix of the target, whatever the method.
Action choose_action(std::string_view target);

// start-server: the body's "token" when the body is an object holding a string
// there.
std::optional<std::string> start_server_token(std::string_view body);

struct StartClientBody {
  std::string token;
  std::uint16_t remote_port = 0;
  bool own_adb = true;  // join the remote device to this machine's adb server
  // "invite", or "invites": a list of grants' invites, or owners' invites
  // with the body's port; an entry may also be {"invite": "...", "port": N}
  // to name its own. Not empty: the devices come from them, each with its
  // own relay, and the stored token is left alone.
  struct InviteEntry {
    std::string text;
    std::uint16_t remote_port = 0;  // for an owner's invite
    bool operator==(const InviteEntry&) const = default;
  };
  std::vector<InviteEntry> invites{};
  std::string error{};  // a body that names invites wrongly
};

// start-client: unparsable body -> empty token, port 0. Otherwise "token" when
// a string (else empty) and "port" when a non-negative integer that fits in
// 64 bits, cut to its low 16 bits (else 22000); "ownAdb" false turns the
// join to this machine's adb off (missing, or anything else: on).
StartClientBody parse_start_client_body(std::string_view body);

struct GrantBody {
  std::string serial;
  std::int64_t seconds = 0;
  std::string error{};  // when the body is not one
};
// grant: {"serial": "S", "seconds": N}, N one of the page's lifetimes (any
// from 1 to a week with `any_lifetime`).
GrantBody parse_grant_body(std::string_view body, bool any_lifetime);
// revoke-grant: {"id": "ab12cd34"}; nothing when the body is not one.
std::optional<std::string> parse_revoke_body(std::string_view body);
// leave-device: {"device": N}, N the device's number in client mode's list
// (from 1); nothing when the body is not one.
std::optional<int> parse_leave_body(std::string_view body);

// The short page that goes with a refusal: 400 (unreadable request), 403 (not
// from our own page), 413 (body over MAX_BODY_BYTES).
ControlResponse refusal_page(unsigned status);

// The whole answer to one request: 403 when the request guard refuses it,
// otherwise the action, if any, followed by the page as it is now. The body
// limit is the HTTP reader's to enforce, before the body is held in memory.
// Runs on the control server's loop. Only start-server waits (for the device
// listing, which the page needs too); every other action takes effect before
// the request waits for anything.
boost::asio::awaitable<ControlResponse> handle_control_request(ControlRequest request, const AppState& state,
                                                               ControlSide& side);

}  // namespace zorvane
