#pragma once
// One HTTP/1.1 exchange over TLS with a relay on loopback, written by hand and
// sent from a chosen source address (127.0.0.2 is another client to the
// relay). For the requests a browser or a hostile client makes: form posts,
// refused upgrades. The certificate is not checked: the relay is the test's.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace zorvane::test {

struct HttpsReply {
  unsigned status = 0;  // 0: no answer, see `error`
  std::string head;     // status line and headers
  std::string body;
  std::string error;
};

// Connects from `source` to 127.0.0.1:`port`, sends `request` and reads until
// the relay closes. The request must ask for "Connection: close".
boost::asio::awaitable<HttpsReply> https_exchange(std::string source, std::uint16_t port, std::string request);

// A form post of `token` to "/".
std::string token_post(const std::string& token);
// A WebSocket upgrade of an agent connection with `token`.
std::string agent_upgrade(const std::string& device_id, const std::string& token);

}  // namespace zorvane::test
