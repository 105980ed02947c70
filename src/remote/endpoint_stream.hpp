#pragma once
// One stream the local adb server opened on the endpoint, carried over one
// relay connection of the client run's pool: `host:transport:S` and the
// service request go out back to back, both answers are read, and then the
// bytes flow both ways. The decisions are stream_machine's; this carries
// bytes between it, the relay connection, the session and a deadline.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "app/loop_signal.hpp"
#include "link/ready_relay.hpp"
#include "remote/endpoint_session.hpp"
#include "remote/stream_machine.hpp"

namespace zorvane {

struct EndpointStream {
  EndpointStream(const boost::asio::any_io_executor& executor, std::uint32_t ours, std::uint32_t theirs,
                 std::string opening, std::uint32_t max_payload)
      : machine(ours, theirs, std::move(opening), max_payload), wake(executor), deadline(executor) {}
  StreamMachine machine;
  std::shared_ptr<ReadyRelay> relay;
  bool first_taken = false;  // the read pending when `relay` was taken has been consumed
  // Not empty: a text message sent ahead of the opening (the endpoint's
  // mark, for a reverse request).
  std::string mark{};
  LoopSignal wake;           // the machine may want something done
  boost::asio::steady_timer deadline;
};

// Carries `stream` until either side ends it, then forgets it in `session`.
boost::asio::awaitable<void> carry_endpoint_stream(std::shared_ptr<EndpointSession> session,
                                                   std::shared_ptr<EndpointStream> stream);

// A WRTE, OKAY or CLSE from the local server that names the stream's id.
void stream_local_message(EndpointSession& session, std::shared_ptr<EndpointStream> stream,
                          std::uint32_t command, std::uint32_t arg0, std::string data);

// Ends the stream from our side at once (the session ends): its relay
// connection is closed, nothing more is sent locally.
void abort_endpoint_stream(EndpointSession& session, std::shared_ptr<EndpointStream> stream);

}  // namespace zorvane
