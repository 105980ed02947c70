#pragma once
// One stream the local adb server opened on the endpoint, carried over one
// relay connection of the client run's pool: `host:transport:S` and the
// service request go out back to back, both answers are read, and then the
// bytes flow both ways under stream_flow's rules. A stream that cannot be
// opened remotely, or whose relay connection ends, is closed toward the
// local server with CLSE.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "app/loop_signal.hpp"
#include "link/ready_relay.hpp"
#include "remote/endpoint_session.hpp"
#include "remote/stream_flow.hpp"

namespace zorvane {

struct EndpointStream {
  EndpointStream(const boost::asio::any_io_executor& executor, std::uint32_t ours, std::uint32_t theirs,
                 std::string service_)
      : our_id(ours), their_id(theirs), service(std::move(service_)), wake(executor) {}
  const std::uint32_t our_id;
  const std::uint32_t their_id;  // the local server's id for it
  const std::string service;
  StreamFlow flow;
  std::string to_relay;  // written by the local server, not yet sent on
  std::string to_local;  // from the relay, not yet written as WRTE
  bool write_in_flight = false;  // our WRTE waits for the local server's OKAY
  bool local_closed = false;     // the local server sent CLSE
  bool relay_ended = false;
  bool over = false;
  std::shared_ptr<ReadyRelay> relay;
  LoopSignal wake;  // any change above
};

// Carries `stream` until either side ends it, then forgets it in `session`.
boost::asio::awaitable<void> carry_endpoint_stream(std::shared_ptr<EndpointSession> session,
                                                   std::shared_ptr<EndpointStream> stream);

// The local server's messages for an open stream.
void stream_local_write(EndpointSession& session, EndpointStream& stream, std::string data);
void stream_local_okay(EndpointStream& stream);
void stream_local_close(EndpointStream& stream);

// Ends the stream from our side at once (the session ends): its relay
// connection is closed, nothing more is sent locally.
void abort_endpoint_stream(EndpointStream& stream);

}  // namespace zorvane
