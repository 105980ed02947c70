#pragma once
// One connection from the local adb server to the device endpoint: the
// device's side of the adb transport. The CNXN handshake announces the
// remote device's banner; each OPEN becomes one carried stream
// (endpoint_stream), host services are closed at once, and a reverse is
// closed with a log line, since it would need the device host to open
// streams toward us. One writer puts every message on the socket in the
// order it was queued.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "adb/transport_message.hpp"
#include "app/app_state.hpp"
#include "app/loop_signal.hpp"
#include "app/stop_signal.hpp"
#include "link/relay_pool.hpp"

namespace zorvane {

// What every session of one endpoint shares.
struct EndpointSettings {
  RelayPoolPtr relays{};
  std::string serial{};  // the remote device, as the device host's server names it
  std::string banner{};  // the CNXN payload
  AppState state{};
  StopSignalPtr stop{};  // the run's
};

struct EndpointStream;

struct EndpointSession {
  EndpointSession(boost::asio::ip::tcp::socket s, EndpointSettings settings_);
  boost::asio::ip::tcp::socket socket;
  EndpointSettings settings;
  std::uint32_t max_payload = transport::MAX_PAYLOAD;
  std::map<std::uint32_t, std::shared_ptr<EndpointStream>> streams;  // by our id
  std::uint32_t next_id = 1;
  std::deque<std::string> outgoing;
  LoopSignal outgoing_ready;
  bool over = false;

  void send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data = {});
};

// Serves the session until the local server closes it or the run stops;
// every stream's relay connection is closed then.
boost::asio::awaitable<void> serve_endpoint_session(std::shared_ptr<EndpointSession> session);

}  // namespace zorvane
