#pragma once
// One connection from the local adb server to the device endpoint: the
// device's side of the adb transport. The CNXN handshake announces the
// remote device's banner, but only while the device host is there: while
// it is away the CNXN waits unanswered, so the local server shows the
// device offline and fails its commands at once, and it is answered the
// moment the device host is back. Each OPEN becomes one carried stream
// (endpoint_stream), host services are closed at once, and a reverse request
// goes out marked as ours (carry-endpoint), so that the device host knows
// it comes from an endpoint; without a client id it is closed with a log line. One writer puts every message on the socket in the
// order it was queued.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adb/transport_message.hpp"
#include "app/app_state.hpp"
#include "app/loop_signal.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"

namespace zorvane {

// How long the remote side may take to accept a stream the local server
// opened, from the OPEN to the service's OKAY (relay connection included).
// The local server has no limit of its own: without ours its client would
// wait for ever on a device host that has gone or a link that went silent.
inline constexpr std::chrono::milliseconds OPEN_DEADLINE{10'000};

struct EndpointSession;

// Whether the device host is there, as the endpoint's sessions act on it,
// and the log's run of failed opens. Shared by every session of one
// endpoint and by whoever watches the device host.
struct EndpointPresence {
  bool online = true;
  std::vector<std::weak_ptr<EndpointSession>> sessions;
  bool open_failure_logged = false;
  // A stream could not be opened for a reason that may mean the device host
  // has gone (see StreamActions::link_failure).
  std::function<void()> on_link_failure{};
  // The connections kept ready for streams the device opens toward us; not
  // started until the local server first asks for a reverse, so that a
  // relay that does not carry never sees them. Null: reverses are not ours
  // to take (no client id).
  RelayPoolPtr reverse_pool{};
  bool reverse_pool_started = false;
  // Reverses of a session the device host's absence closed: set again,
  // through the local server, once a session is connected again. Those of a
  // session the local server itself ended end with it.
  std::vector<std::pair<std::string, std::string>> reverses_to_set{};
  std::string address{};  // the endpoint's, as the local server names the device
  // Ends this run's reverses on the device host (reverse_stream).
  std::function<void()> end_remote_reverses{};
};

// What every session of one endpoint shares.
struct EndpointSettings {
  RelayPoolPtr relays{};
  std::string serial{};  // the remote device, as the device host's server names it
  std::string banner{};  // the CNXN payload
  // This client-mode run's id (wire::is_client_id), sent with each reverse
  // request so that the device host can tell the streams it opens for us.
  std::string client_id{};
  AppState state{};
  StopSignalPtr stop{};  // the run's
  std::chrono::milliseconds open_deadline = OPEN_DEADLINE;
  std::shared_ptr<EndpointPresence> presence = std::make_shared<EndpointPresence>();
};

struct EndpointStream;
struct ReverseStream;

struct EndpointSession {
  EndpointSession(boost::asio::ip::tcp::socket s, EndpointSettings settings_);
  boost::asio::ip::tcp::socket socket;
  EndpointSettings settings;
  std::uint32_t max_payload = transport::MAX_PAYLOAD;
  std::map<std::uint32_t, std::shared_ptr<EndpointStream>> streams;  // by our id
  std::map<std::uint32_t, std::shared_ptr<ReverseStream>> reverse_streams;  // opened by the device, by our id
  // The reverses this server set through us (device side, host side): the
  // only host sides a stream of the device may open here. A new connection
  // of the server starts with none, as the server forgets them then.
  std::vector<std::pair<std::string, std::string>> reverses;
  std::uint32_t next_id = 1;
  std::deque<std::string> outgoing;
  LoopSignal outgoing_ready;
  bool over = false;
  bool connected = false;   // our CNXN went out
  bool cnxn_waits = false;  // its CNXN came while the device host was away

  void send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data = {});
};

// Serves the session until the local server closes it, the device host
// goes away or the run stops; every stream's relay connection is closed then.
boost::asio::awaitable<void> serve_endpoint_session(std::shared_ptr<EndpointSession> session);

// The device host has gone: every connected session closes (the local
// server shows the device offline and connects again, and that CNXN waits).
void endpoint_offline(EndpointPresence& presence);
// It is back: the CNXNs that wait are answered.
void endpoint_back(EndpointPresence& presence);

}  // namespace zorvane
