#pragma once
// The fixed limits of zorvane-relay. Each is a promise to the people who run
// it or connect to it, so each has a name here (and a line in the README).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorvane::relay_server {

// Remote ports handed to devices. Above the usual local services and below
// the kernel's ephemeral range, so that a port reads as a relay's number.
constexpr std::uint16_t FIRST_REMOTE_PORT = 22000;
constexpr std::uint16_t LAST_REMOTE_PORT = 29999;

// From the TCP connection to the WebSocket upgrade: the TLS handshake and the
// upgrade request together, otherwise the connection is closed. Also how long
// a plain HTTPS connection may wait between requests.
constexpr auto HANDSHAKE_DEADLINE = std::chrono::seconds(10);
// What a request may carry past its headers (Beast's header limit is 8 KiB).
constexpr std::size_t REQUEST_BODY_LIMIT = 16 * 1024;

// Text messages on agent connections, and on data connections before they
// carry (register, carry-ready): small JSON objects.
constexpr std::size_t CONTROL_MESSAGE_LIMIT = 4 * 1024;
// One carried message, either way (clients send at most 16 KiB).
constexpr std::size_t DATA_MESSAGE_LIMIT = 1024 * 1024;

// How many ready data connections the register-ack asks a device host for.
constexpr int CARRY_READY = 2;
// Ready data connections kept per device at most; more are closed.
constexpr std::size_t MAX_READY_PER_DEVICE = 16;
// How long a client's first message waits for a ready data connection after
// the relay asked the device host for one.
constexpr auto CARRY_WAIT = std::chrono::seconds(10);

// Bytes read from one side of a carry and not yet written to the other, per
// direction: the reader goes on reading while they are written, so that a
// carry is not paced by the turn between its two connections, and a slow
// writer holds its reader back once this much waits. A connection never holds
// more than this plus one message (DATA_MESSAGE_LIMIT) each way.
constexpr std::size_t CARRY_WINDOW_BYTES = 256 * 1024;

// Event-loop threads at most [threads]; the default is one per core.
constexpr unsigned MAX_THREADS = 256;

// How long a connection of a grant that ended has to take our close frame
// before its socket is closed regardless.
constexpr auto GRANT_END_GRACE = std::chrono::milliseconds(250);

// How long the peer may take to answer our close frame.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(10);

// The limits below are defaults: the config file or an option may change them
// (names in brackets).

// Remote ports one token may hold [ports-per-token]: one owner cannot use up
// the range that every owner shares.
constexpr std::size_t PORTS_PER_TOKEN = 1000;
// A port whose device has not registered for this long is released
// [port-idle-days]. Checked at start and every PORT_SWEEP_INTERVAL.
constexpr unsigned PORT_IDLE_DAYS = 30;
constexpr auto PORT_SWEEP_INTERVAL = std::chrono::hours(1);
// Agent connections, ready data connections and client connections not yet
// paired are pinged after this long without a frame while the relay listens,
// and ended when as long again passes without one [idle-ping-seconds].
constexpr auto IDLE_PING = std::chrono::seconds(30);
// Both sides of a carry, from its pairing on, the same way with this period
// [carry-ping-seconds]; when one side is lost the other is ended at once. The
// relay answers pings itself, so a pong tells the application only that its
// own link to the relay lives: a device host that sleeps must end its
// clients' streams from here, and a client that sleeps its device host's
// carries. A quiet stream whose links both live goes on for as long as it
// likes (an adb shell may rightly sit idle for hours), and neither side is
// blamed while the relay holds its reading back behind a slow reader on the
// other side; the relay then says something itself every half period, so
// that the side waiting on it sees that it lives.
constexpr auto CARRY_PING = std::chrono::seconds(15);
// Open connections from one source address [connections-per-address]: an
// office behind one NAT address with 100 devices (an agent and up to 16 ready
// connections each) and its clients stays well inside it.
constexpr std::size_t CONNECTIONS_PER_ADDRESS = 2048;
// Wrong-token attempts from one address within TOKEN_FAILURE_WINDOW before
// each further one is answered only after TOKEN_FAILURE_DELAY
// [token-failures]. Valid tokens and other addresses are never held up.
constexpr unsigned TOKEN_FAILURES = 10;
constexpr auto TOKEN_FAILURE_WINDOW = std::chrono::minutes(1);
constexpr auto TOKEN_FAILURE_DELAY = std::chrono::seconds(1);

// How often the certificate and key files are looked at for a change (SIGHUP
// reloads them at once).
constexpr auto CERT_CHECK_INTERVAL = std::chrono::seconds(5);

// The config file read when --config names none; missing is not an error.
constexpr const char* DEFAULT_CONFIG_FILE = "/etc/zorvane-relay/relay.conf";

}  // namespace zorvane::relay_server
