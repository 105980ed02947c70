/*
 * Learns the single device behind the remote adb port and builds its banner from three host
 * requests, each sent on a relay connection of its own taken from the pool. exchange sends one
 * request and gathers the reply under a timer that aborts the connection once it passes.
 * fetch_remote_device lists the devices, asks that one device's features, then sends a transport
 * request and a getprop shell back to back. link_failed marks a link that did not answer, as
 * opposed to an answer that ruled the device out, so join_own_adb knows asking again may help.
 */
#include "remote/remote_device.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>

#include "adb/device_banner.hpp"
#include "adb/device_list.hpp"
#include "link/relay_connection.hpp"
#include "remote/taken_relay.hpp"
#include "wire/adb_host.hpp"

namespace zorvane {

using wire::frame_host_request;
using wire::HostAnswer;
using wire::read_host_answer;

namespace {

namespace asio = boost::asio;

// Holds the bytes gathered so far, including any received before a failure, next to the link's
// error.
struct Exchange {
  std::string received;
  Error error{};  // the link failed
};

// Sends `request` on a connection of its own and gathers the reply until
// `complete` says it is whole or the device host ends it, for at most
// `limit`: a link that went silent must not hold the join for ever.
asio::awaitable<Exchange> exchange(RelayPoolPtr relays, std::string request,
                                   std::function<bool(std::string_view)> complete, std::chrono::milliseconds limit) {
  Exchange result;
  const auto executor = co_await asio::this_coro::executor;
  // Shared by the timer's handler and the coroutine: the timer may fire before a connection is
  // taken, so the coroutine checks `passed` on arrival, and the handler uses `relay` to abort one
  // already taken.
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    std::shared_ptr<ReadyRelay> relay;
    bool passed = false;
  };
  auto deadline = std::make_shared<Deadline>(executor);
  deadline->timer.expires_after(limit);
  deadline->timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (ec) return;
    deadline->passed = true;
    if (deadline->relay) relay_abort(*deadline->relay->relay);
  });
  TakenRelay taken = co_await take_relay(std::move(relays));
  // No connection came from the pool; a stop without an error is still reported as an error, so
  // callers never see an empty reply without one.
  if (!taken.relay) {
    deadline->timer.cancel();
    result.error = taken.error;
    if (!result.error) result.error = {.kind = ErrorKind::plain, .detail = "stopped"};
    co_return result;
  }
  deadline->relay = taken.relay;
  ReadyRelay& ready = *taken.relay;
  if (deadline->passed) relay_abort(*ready.relay);
  result.error = co_await relay_send(*ready.relay, RelayMessageKind::binary, request);
  // Bytes the relay sent before the connection was taken lead the reply.
  result.received = std::move(ready.early);
  bool first_taken = false;
  // Ends once the reply is whole, the send failed, or anything other than binary data arrives.
  while (!result.error && !complete(result.received)) {
    const RelayItem item = co_await next_item(ready, first_taken);
    if (item.kind != RelayItemKind::binary) break;
    result.received.append(item.payload);
  }
  deadline->timer.cancel();
  // A reply cut short by the deadline becomes a failure even if part of it came; a whole reply
  // stands even when the timer also passed.
  if (deadline->passed && !complete(result.received))
    result.error = {.kind = ErrorKind::plain, .detail = no_answer_text(limit)};
  // Aborted whether or not the reply was whole: each exchange uses up its own connection.
  relay_abort(*ready.relay);
  // The read pending when it was taken ends before the connection may go.
  if (!first_taken) co_await first_item(ready);
  co_return result;
}

// Whole once the answer is OKAY or FAIL with its full length-prefixed payload.
bool whole_payload_answer(std::string_view bytes) {
  return read_host_answer(bytes, true).status != HostAnswer::Status::incomplete;
}

// For shell output, which runs to the stream's end: only the device host's end, a link failure or
// the deadline stops the exchange.
bool never(std::string_view) { return false; }

}  // namespace

asio::awaitable<RemoteDevice> fetch_remote_device(RelayPoolPtr relays, std::chrono::milliseconds answer_limit) {
  RemoteDevice device;
  const std::function<bool(std::string_view)> whole = whole_payload_answer;
  const std::function<bool(std::string_view)> to_the_end = never;
  const std::string list_request = frame_host_request("host:devices-l");
  Exchange listing = co_await exchange(relays, list_request, whole, answer_limit);
  const HostAnswer listed = read_host_answer(listing.received, true);
  if (listed.status != HostAnswer::Status::okay) {
    // A FAIL is the server's real answer and final; any other status means the reply did not come
    // whole, which may pass.
    device.link_failed = listed.status != HostAnswer::Status::fail;
    device.error = listing.error ? error_text(listing.error)
                   : listed.status == HostAnswer::Status::fail ? listed.text
                                                                : "远端没有回答设备列表";
    co_return device;
  }
  const DeviceList ready = parse_device_lines(listed.text);
  // Zero ready devices and several are refused alike, each with its own reason.
  if (ready.size() != 1) {
    device.error = ready.empty() ? "远端端口没有就绪的设备" : "远端端口有多台就绪的设备";
    co_return device;
  }
  device.serial = ready[0].serial;
  device.model = ready[0].model;

  const std::string features_request = frame_host_request("host-serial:" + device.serial + ":features");
  Exchange features = co_await exchange(relays, features_request, whole, answer_limit);
  const HostAnswer feature_list = read_host_answer(features.received, true);
  // Both requests at once; the device host's guard holds the second until
  // the first is answered. The shell's output runs to the stream's end.
  const std::string props_request =
      frame_host_request("host:transport:" + device.serial) + frame_host_request("shell:getprop");
  Exchange props = co_await exchange(relays, props_request, to_the_end, answer_limit);
  std::string_view output = props.received;
  // The output starts with two status answers, for the transport request and for the shell; each
  // OKAY is cut off, and any other status empties the output so the check below fails.
  for (int answer = 0; answer < 2; ++answer) {
    const HostAnswer okay = read_host_answer(output, false);
    if (okay.status != HostAnswer::Status::okay) {
      output = {};
      break;
    }
    output.remove_prefix(okay.consumed);
  }
  if (feature_list.status != HostAnswer::Status::okay || output.empty()) {
    device.error = "无法读取远端设备信息";
    // Retrying helps only when a link failed; a FAIL or empty getprop output is final.
    device.link_failed = features.error || props.error;
    co_return device;
  }
  device.banner = device_banner(parse_getprop(output), split_features(feature_list.text));
  co_return device;
}

}  // namespace zorvane
