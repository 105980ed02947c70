#pragma once
// What the endpoint needs to know of the remote device, asked through the
// tunnel once before it is offered locally: which device the remote port
// leads to (`host:devices-l`), its features (`host-serial:S:features`) and
// its product properties (`getprop` in a shell).
//
// Threading: the client run's loop only.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "link/relay_pool.hpp"

namespace zorvane {

struct RemoteDevice {
  std::string serial;  // as the device host's server names it
  std::string model;
  std::string banner;  // the CNXN payload the endpoint announces
  std::string error;   // why there is none: no ready device, several, or the link failed
  bool link_failed = false;  // no answer came through the tunnel: worth another try
};

// Each of the three exchanges gets at most `answer_limit` (relay connection
// included); one that runs out counts as a link failure.
boost::asio::awaitable<RemoteDevice> fetch_remote_device(RelayPoolPtr relays, std::chrono::milliseconds answer_limit);

}  // namespace zorvane
