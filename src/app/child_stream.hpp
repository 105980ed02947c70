#pragma once
// A long-running child whose stdout is read as it comes, on an event loop
// (`adb track-devices`, which prints until its server goes). Its stdin and
// stderr are /dev/null and no other descriptor of ours reaches it.
//
// The child is tied to the thread that started it: should that thread end
// first (the run's loop torn down, or the whole program leaving at once
// through _Exit), the kernel kills it, so that it never outlives us waiting
// on an adb server. Start it on the loop's own thread.
//
// Threading: one loop; every call on that loop's thread.

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>
#include <vector>

namespace zorvane {

class ChildStream {
 public:
  explicit ChildStream(const boost::asio::any_io_executor& executor) : output_(executor) {}
  // A child not yet reaped is killed and waited for here, which blocks for a
  // moment: owners kill and reap() first, this is the last resort.
  ~ChildStream();
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  // Starts `program` from PATH with `args`. False when it cannot be started
  // or its output cannot be watched (the child is then gone already).
  bool start(const std::string& program, const std::vector<std::string>& args);

  // The read end of the child's stdout; end of file once it has exited.
  boost::asio::posix::stream_descriptor& output() { return output_; }

  // SIGKILL (only while not reaped, so never another process that took the
  // pid) and closes our end of stdout, which ends a pending read.
  void kill() noexcept;

  // Waits for the child to end, without holding up the loop, and reaps it.
  boost::asio::awaitable<void> reap();

 private:
  boost::asio::posix::stream_descriptor output_;
  pid_t pid_ = -1;  // -1 before the start and once reaped
};

}  // namespace zorvane
