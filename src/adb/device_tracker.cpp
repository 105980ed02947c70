#include "adb/device_tracker.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "app/child_stream.hpp"
#include "app/run_loop.hpp"
#include "wire/track_blocks.hpp"

namespace zorvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

asio::awaitable<void> kill_unless_answered(std::shared_ptr<ChildStream> child, std::shared_ptr<bool> answered,
                                           std::chrono::steady_clock::duration limit, StopSignalPtr watch) {
  // Paused on a signal that stops with the tool, so that nothing is left
  // waiting once it has ended.
  const bool waited = co_await watch->pause(limit);
  if (waited && !*answered) child->kill();
}

}  // namespace

asio::awaitable<void> track_devices(StopSignal& stop, std::function<void(DeviceList)> on_listing,
                                    std::chrono::steady_clock::duration first_listing_limit) {
  if (stop.stopped()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto child = std::make_shared<ChildStream>(executor);
  if (!child->start("adb", {"track-devices", "-l"})) co_return;
  const StopRegistration kill_at_stop = stop.on_stop([child] { child->kill(); });
  // Ends the first-answer wait once the tool has ended, whatever the stop does.
  const auto watch = make_child_stop(stop.shared_from_this());
  auto answered = std::make_shared<bool>(false);
  asio::co_spawn(executor, kill_unless_answered(child, answered, first_listing_limit, watch), rethrow_failure);

  std::string buffered;
  std::array<char, 16384> chunk;
  while (!stop.stopped()) {
    error_code ec;
    const std::size_t n = co_await child->output().async_read_some(asio::buffer(chunk),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
    // Bytes read before a stop are not handed on: the stop has already
    // ended what they would change.
    if (ec || stop.stopped()) break;
    buffered.append(chunk.data(), n);
    const wire::TrackBlocks blocks = wire::split_track_blocks(buffered);
    buffered.erase(0, blocks.consumed);
    for (const std::string& listing : blocks.listings) {
      *answered = true;
      on_listing(parse_device_lines(listing));
    }
    if (blocks.malformed) break;
  }

  watch->stop();
  child->kill();
  co_await child->reap();
}

}  // namespace zorvane
