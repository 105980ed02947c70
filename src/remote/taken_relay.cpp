/*
 * Reads a taken ready relay's items in order and words why its connection was lost or went
 * unanswered.
 */
#include "remote/taken_relay.hpp"

namespace zorvane {

boost::asio::awaitable<RelayItem> next_item(ReadyRelay& ready, bool& first_taken) {
  RelayItem item;
  // The caller keeps `first_taken`; the first call reads through first_item and sets it, and later
  // calls read the relay directly.
  if (first_taken) {
    item = co_await relay_receive(*ready.relay);
  } else {
    first_taken = true;
    item = co_await first_item(ready);
  }
  co_return item;
}

std::string loss_text(const RelayItem& item) {
  switch (item.kind) {
    case RelayItemKind::error: return error_text(item.error);
    case RelayItemKind::text: return "unexpected text message from the relay";
    // An end, or a binary item passed here, reads as a closed connection.
    case RelayItemKind::end:
    case RelayItemKind::binary: break;
  }
  return "the relay closed the connection";
}

std::string no_answer_text(std::chrono::milliseconds limit) {
  // Whole seconds read as seconds: 5000 gives "5 s", 2500 gives "2500 ms".
  const std::string amount = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                        : std::to_string(limit.count()) + " ms";
  return "the device host did not answer within " + amount;
}

}  // namespace zorvane
