#pragma once
// What the users of a relay connection taken from the pool share: reading
// it (the read that was pending when it was taken comes first), and the
// reasons the log gives when it fails before it has answered, in the words
// of the link's own error texts.
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "link/ready_relay.hpp"
#include "link/relay_connection.hpp"

namespace zorvane {

// The next message, end or error of `ready`; `first_taken` says whether the
// read pending at the hand-over has been consumed, and is set by this.
boost::asio::awaitable<RelayItem> next_item(ReadyRelay& ready, bool& first_taken);

// Why a relay connection stopped carrying: its error's text, or that it
// closed, or that it sent text where only data belongs.
std::string loss_text(const RelayItem& item);

// "the device host did not answer within 10 s"
std::string no_answer_text(std::chrono::milliseconds limit);

}  // namespace zorvane
