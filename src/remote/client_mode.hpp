#pragma once
// Client mode: one run per start. The run owns an event loop on a thread of
// its own, the listening socket as an acceptor on that loop, and for each
// remote device it reaches (one, or several from a list of invites) the
// relay connections it keeps ready, its join to the user's own adb, and
// every tunnel it starts. The listening socket serves the first device. Stopping closes the
// acceptor, so the port is free at once, the idle relay connections, and
// every tunnel still waiting for a relay connection (its local connection is
// closed without a word); tunnels already carrying go on until a side
// closes, and the loop's thread ends when the last of them has.
//
// Threading: the functions here are for the run's owner (the control server,
// or a test), one thread. ClientRunState is touched only on the run's loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/error.hpp"
#include "app/run_loop.hpp"
#include "link/relay_pool.hpp"
#include "link/relay_trust.hpp"
#include "remote/client_listener.hpp"
#include "remote/own_adb.hpp"
#include "remote/remote_device_view.hpp"
#include "zorvane/config.hpp"

namespace zorvane {

// Relay connections a run keeps ready while little happens, and at most after
// a burst of local connections.
inline constexpr std::size_t READY_RELAYS = 3;
inline constexpr std::size_t READY_RELAYS_AFTER_BURST = 8;

// How a run warms up relay connections, and how long it waits for one.
struct WarmSettings {
  // The first pause after a failed warm-up attempt; each next one doubles, up to 30 s.
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds connect_deadline = RELAY_CONNECT_DEADLINE;
  std::chrono::milliseconds keep_alive = KEEP_ALIVE_PING;
};

// One remote device a run reaches: through which relay, and with what.
struct RemoteTarget {
  RelayTarget relay{};
  std::string token{};
  std::uint16_t remote_port = 0;
  // A grant's code: the grant's one device, and neither `token` nor
  // `remote_port` is used.
  std::string grant{};
};

// Several at once are for the user's own adb; one run takes at most this many.
inline constexpr std::size_t REMOTE_DEVICES_MOST = 8;


struct ClientRunState;

struct ClientRun {
  // Declared first, so that it is destroyed last: the I/O objects in the
  // state must go before the io_context they were made on.
  RunLoop loop;
  std::shared_ptr<ClientRunState> state;
  int listen_fd = -1;  // the acceptor's descriptor, for the stop's shutdown; -1 once its device has left
  std::uint16_t port = 0;
  std::size_t device_count = 0;
  std::shared_ptr<RemoteDeviceBoard> board = std::make_shared<RemoteDeviceBoard>();
  std::vector<int> left{};  // the devices the user has left, by number
  ~ClientRun();
};

// Starts a run that accepts on `listener` (taken over, closed on failure) and
// carries every local connection to the first of `targets` (one at least),
// each with a relay pool of its own. Null when no thread can be had. Touches
// no flag; the only log lines are the tunnels' failures, and the warm-up's
// once it has begun. A target with a grant, once the relay says the grant
// was revoked, ran out or is unknown (410 or 401), logs why and is tried no
// more.
std::unique_ptr<ClientRun> start_client_run(ListenSocket listener, std::vector<RemoteTarget> targets, AppState state,
                                            WarmSettings warm = {});

// The log line for a close code that says a grant ended under an open
// connection (revoked, run out), if `close_code` is one.
std::optional<std::string> grant_close_line(std::uint16_t close_code);

// The log line for a relay's final refusal of a grant, if `error` is one.
std::optional<std::string> grant_refusal_line(const Error& error);

// Begins keeping relay connections ready, as the run's `warm` settings say.
// Until then each local connection opens one of its own. Separate from the
// start so that the start's own log line comes first.
void begin_warm_up(ClientRun& run);

// Begins joining each remote device to this machine's own adb server
// (remote/own_adb), the first beside the listener on `client_port`;
// `settings` bound its waits (tests shorten them).
void begin_own_adb(ClientRun& run, AppState state, std::uint16_t client_port, OwnAdbSettings settings = {});

// The user leaves device `number` alone: its listener (the client port's, for
// the first), its pool, its join to the own adb and every connection it
// carries end, and it leaves the board; the others go on. False when the
// run has no such device, or it has left already. The run's owner only.
bool leave_remote_device(ClientRun& run, int number);

// Whether every device of the run has been left.
bool all_devices_left(const ClientRun& run);

// Takes the listening socket out of LISTEN at once (the port can be bound again
// as soon as this returns), then stops the run on its loop: the acceptor and
// the idle relay connections close, and tunnels still waiting for a relay
// connection end. Tunnels that carry are left alone. Safe to call again.
void stop_client_run(ClientRun& run);

struct StartClientResult {
  std::unique_ptr<ClientRun> run;  // null when not started
  Error error{};                    // the bind error, when not started
};

// The start-client action after its token and "already running" handling:
// binds 127.0.0.1:`local_port`; on failure returns the error and changes
// nothing. Otherwise starts the run with `token`, sets client_running and
// logs the start line; the caller then begins the warm-up (and joins the
// device to the own adb server when wanted).
StartClientResult start_client_mode(const AppState& state, std::uint16_t remote_port, const std::string& token,
                                    std::uint16_t local_port = CLIENT_PORT, RelayTarget relay = {},
                                    WarmSettings warm = {}, const std::string& grant = {});
// The same for several remote devices at once; with one, the same log line.
StartClientResult start_client_mode(const AppState& state, std::vector<RemoteTarget> targets,
                                    std::uint16_t local_port = CLIENT_PORT, WarmSettings warm = {});

// The stop-client action: clears client_running, stops `run` if there is one,
// and logs "客户端模式停止".
void stop_client_mode(const AppState& state, ClientRun* run);

}  // namespace zorvane
