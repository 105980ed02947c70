#include "adb/device_tracker.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "adb/track_blocks.hpp"
#include "app/child_stream.hpp"
#include "app/run_loop.hpp"

namespace zorvane {

namespace asio = boost::asio;
using boost::system::error_code;

struct TrackerSession {
  explicit TrackerSession(const asio::any_io_executor& executor) : child(executor), first_listing_due(executor) {}
  ChildStream child;
  asio::steady_timer first_listing_due;
  bool answered = false;
  bool ended = false;
};

namespace {

asio::awaitable<void> kill_unless_answered(std::shared_ptr<TrackerSession> session) {
  error_code ec;
  co_await session->first_listing_due.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!session->answered && !session->ended) session->child.kill();
}

}  // namespace

void stop_tracker(TrackerControl& control) noexcept {
  control.stopped = true;
  if (control.session) control.session->child.kill();
}

asio::awaitable<void> track_devices(TrackerControl& control, std::function<void(DeviceList)> on_listing,
                                    std::chrono::steady_clock::duration first_listing_limit) {
  if (control.stopped) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<TrackerSession>(executor);
  if (!session->child.start("adb", {"track-devices", "-l"})) co_return;
  control.session = session;
  session->first_listing_due.expires_after(first_listing_limit);
  asio::co_spawn(executor, kill_unless_answered(session), rethrow_failure);

  std::string buffered;
  std::array<char, 16384> chunk;
  while (!control.stopped) {
    error_code ec;
    const std::size_t n = co_await session->child.output().async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes read before a stop are not handed on: the stop has already
    // ended what they would change.
    if (ec || control.stopped) break;
    buffered.append(chunk.data(), n);
    const TrackBlocks blocks = split_track_blocks(buffered);
    buffered.erase(0, blocks.consumed);
    for (const std::string& listing : blocks.listings) {
      session->answered = true;
      on_listing(parse_device_lines(listing));
    }
    if (blocks.malformed) break;
  }

  session->ended = true;
  session->first_listing_due.cancel();
  session->child.kill();
  co_await session->child.reap();
  if (control.session == session) control.session.reset();
}

}  // namespace zorvane
