/*
 * Turns the bytes of a carried `host:track-devices-l` request into presence reports for one
 * serial, and repeats that tracking connection until the run stops. WatchReader only parses: it
 * waits for the OKAY, then splits complete listings and checks each for the serial. watch_once
 * takes a relay, sends the request and feeds every binary message to the reader, under a deadline
 * for the first listing. watch_device_host starts these connections at least probe_spacing apart.
 */
#include "remote/device_watch.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "adb/device_list.hpp"
#include "link/relay_connection.hpp"
#include "remote/taken_relay.hpp"
#include "wire/adb_host.hpp"
#include "wire/track_blocks.hpp"

namespace zorvane {

namespace asio = boost::asio;
using wire::HostAnswer;

WatchNews WatchReader::feed(std::string_view bytes) {
  WatchNews news;
  // Once broken, the stream can no longer be read in step, so later bytes are dropped.
  if (broken_) return news;
  pending_.append(bytes);
  if (!answered_) {
    // The answer may be split across feeds: while it is incomplete every byte stays in pending_
    // and nothing is reported.
    const HostAnswer answer = wire::read_host_answer(pending_, false);
    if (answer.status == HostAnswer::Status::incomplete) return news;
    if (answer.status != HostAnswer::Status::okay) {
      broken_ = true;
      news.failure = answer.status == HostAnswer::Status::fail ? answer.text : "the device host's answer was not adb's";
      return news;
    }
    answered_ = true;
    pending_.erase(0, answer.consumed);
  }
  const wire::TrackBlocks blocks = wire::split_track_blocks(pending_);
  for (const std::string& listing : blocks.listings) {
    const DeviceList ready = parse_device_lines(listing);
    news.listings.push_back(
        std::any_of(ready.begin(), ready.end(), [this](const Device& device) { return device.serial == serial_; }));
  }
  // Only complete listings are consumed; a partial one waits in pending_ for the next feed.
  pending_.erase(0, blocks.consumed);
  if (blocks.malformed) {
    broken_ = true;
    news.failure = "the device host's device list was not adb's";
  }
  return news;
}

namespace {

struct Probe {
  explicit Probe(const asio::any_io_executor& executor) : deadline(executor) {}
  asio::steady_timer deadline;
  std::shared_ptr<ReadyRelay> relay;
  bool listed = false;     // a listing came: this is the tracking connection now
  bool timed_out = false;  // no listing in time: already reported
};

// One tracking connection, from the probe to its end.
asio::awaitable<void> watch_once(const WatchSettings& settings, const std::shared_ptr<WatchHandle>& handle,
                                 const PresenceReport& report) {
  const auto executor = co_await asio::this_coro::executor;
  auto probe = std::make_shared<Probe>(executor);
  probe->deadline.expires_after(settings.open_deadline);
  probe->deadline.async_wait(
      [probe, report, stop = settings.stop](const boost::system::error_code& ec) {
        // The handler may run after watch_once has returned, which is why Probe is shared. A
        // cancel, a listing already come or the stop make the handler do nothing. timed_out keeps
        // watch_once from reporting the same probe again.
        if (ec || probe->listed || stop->stopped()) return;
        probe->timed_out = true;
        if (probe->relay) relay_abort(*probe->relay->relay);
        report(false);
      });
  TakenRelay taken = co_await take_relay(settings.relays);
  if (!taken.relay) {
    probe->deadline.cancel();
    if (!probe->timed_out && !settings.stop->stopped()) report(false);
    co_return;
  }
  probe->relay = std::move(taken.relay);
  ReadyRelay& ready = *probe->relay;
  const StopRegistration close_at_stop = settings.stop->on_stop([&ready] { relay_abort(*ready.relay); });
  // The deadline may have passed while the relay was awaited: the connection is aborted at once,
  // so the loop below ends on its failed send or read.
  if (probe->timed_out) relay_abort(*ready.relay);

  WatchReader reader(settings.serial);
  const std::string request = wire::frame_host_request("host:track-devices-l");
  const Error sent = co_await relay_send(*ready.relay, RelayMessageKind::binary, request);
  bool over = static_cast<bool>(sent);
  std::string bytes = std::exchange(ready.early, {});
  bool first_taken = false;
  while (!over) {
    const WatchNews news = reader.feed(bytes);
    for (const bool shows : news.listings) {
      if (!probe->listed) {
        probe->listed = true;
        probe->deadline.cancel();
        // From the first listing on, this is the tracking connection: the deadline no longer
        // applies, and others may end it through the handle.
        handle->end_current = [&ready] { relay_abort(*ready.relay); };
      }
      report(shows);
    }
    if (!news.failure.empty()) break;
    const RelayItem item = co_await next_item(ready, first_taken);
    over = item.kind != RelayItemKind::binary;
    if (!over) bytes.assign(item.payload);
  }
  // end_current captures ready by reference, so it is cleared before the connection goes.
  handle->end_current = nullptr;
  probe->deadline.cancel();
  // A watch that has listed ends without a verdict: the next probe gives one.
  if (!probe->listed && !probe->timed_out && !settings.stop->stopped()) report(false);
  relay_abort(*ready.relay);
  // The read pending when it was taken ends before the connection may go.
  if (!first_taken) co_await first_item(ready);
}

}  // namespace

asio::awaitable<void> watch_device_host(WatchSettings settings, std::shared_ptr<WatchHandle> handle,
                                        PresenceReport report) {
  std::chrono::steady_clock::time_point last_probe{};
  while (!settings.stop->stopped()) {
    // last_probe starts at the clock's epoch, so the first probe runs at once. Later probes wait
    // out the rest of the spacing: with 5 s spacing, a connection that lasted 2 s waits 3 s more.
    const auto wait = last_probe + settings.probe_spacing - std::chrono::steady_clock::now();
    if (wait > wait.zero()) {
      const bool go_on = co_await settings.stop->pause(wait);
      if (!go_on) break;
    }
    last_probe = std::chrono::steady_clock::now();
    co_await watch_once(settings, handle, report);
  }
}

}  // namespace zorvane
