#pragma once
// Streams the remote device opens toward the user, for the reverses the
// user's adb server set through the endpoint. The client keeps relay
// connections ready for them (reverse-ready, with the run's client id); the
// relay calls one into use with the device host's reverse-open, which names
// the host side of the rule. The endpoint then opens that host side in the
// user's adb server (a device OPEN), but only when that server set a reverse
// with that host side through this endpoint: adb aborts on any other. The
// server answers OKAY, or CLSE(0, ours) when nothing listens there, which
// ends the relay connection and so the device's stream. Then bytes flow both
// ways, one WRTE in flight toward the server until its OKAY.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "app/loop_signal.hpp"
#include "link/ready_relay.hpp"
#include "link/relay_pool.hpp"

namespace zorvane {

struct EndpointSession;
struct EndpointPresence;

struct ReverseStream {
  ReverseStream(const boost::asio::any_io_executor& executor, std::uint32_t ours, std::shared_ptr<ReadyRelay> ready)
      : our_id(ours), relay(std::move(ready)), wake(executor) {}
  std::uint32_t our_id;
  std::uint32_t their_id = 0;
  std::shared_ptr<ReadyRelay> relay;
  LoopSignal wake;
  bool answered = false;       // the server answered our OPEN
  bool write_acked = true;     // no WRTE of ours waits for its OKAY
  bool closed_locally = false;  // the server closed it: nothing more goes there
  bool over = false;
  std::deque<std::string> from_local;  // WRTE payloads, to go to the relay
};

// The reverse requests the local server sends through the endpoint: what it
// now holds (a forward adds its host side, a kill takes it away).
void note_reverse_request(EndpointSession& session, std::string_view service);

// A connection of the reverse pool called into use.
boost::asio::awaitable<void> serve_reverse_call(std::shared_ptr<EndpointPresence> presence,
                                                std::shared_ptr<ReadyRelay> ready);

// An OKAY, WRTE or CLSE from the local server that names the stream's id.
void reverse_local_message(EndpointSession& session, std::shared_ptr<ReverseStream> stream, std::uint32_t command,
                           std::uint32_t arg0, std::string data);

// The session ends: the stream ends, without a word to the server.
void abort_reverse_stream(ReverseStream& stream);

// Ends this client's reverses on the device host, as `adb reverse
// --remove-all` through the endpoint would: on a relay connection of its
// own (`link`: the client connections' settings), marked with `client_id`.
// Gives up after `deadline`.
boost::asio::awaitable<void> end_remote_reverses(PoolSettings link, std::string serial, std::string client_id,
                                                 std::chrono::milliseconds deadline);

}  // namespace zorvane
