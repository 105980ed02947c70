#include "app/child_process_async.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "app/run_loop.hpp"

namespace zorvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One child being run: its pipes, the deadline, and a signal for the moment
// its stderr has been read to the end. Shared by the coroutines below, all on
// one loop.
struct Job {
  explicit Job(const asio::any_io_executor& executor)
      : out(executor), err(executor), deadline(executor), err_done(executor) {}
  pid_t pid = -1;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::steady_timer deadline;
  asio::steady_timer err_done;  // waited on until stderr is drained
  bool stderr_drained = false;
  bool finished = false;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};

asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& text) {
  std::array<char, 16384> chunk;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    text.append(chunk.data(), n);
  }
}

asio::awaitable<void> drain_stderr(std::shared_ptr<Job> job) {
  co_await drain(job->err, job->stderr_text);
  job->stderr_drained = true;
  job->err_done.cancel();
}

// Kills the child when its time is up, and closes our ends of its pipes in
// case something it started keeps them open.
asio::awaitable<void> watch_deadline(std::shared_ptr<Job> job) {
  error_code ec;
  co_await job->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (job->finished) co_return;
  job->timed_out = true;
  ::kill(job->pid, SIGKILL);
  job->out.close(ec);
  job->err.close(ec);
}

}  // namespace

asio::awaitable<bool> reap_child(pid_t pid, int& status) {
  // A pidfd becomes readable when the process exits. Opened through
  // syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open without C
  // linkage, so C++ cannot link against it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, pidfd);
    error_code ec;
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return wait_for_child(pid, status);
}

asio::awaitable<ChildOutput> run_program_async(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::steady_clock::duration time_limit) {
  ChildOutput result;
  const SpawnedChild child = spawn_program(program, args);
  if (child.pid < 0) co_return result;

  const auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>(executor);
  job->pid = child.pid;
  job->out.assign(child.stdout_fd);
  job->err.assign(child.stderr_fd);
  job->deadline.expires_after(time_limit);
  job->err_done.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(executor, watch_deadline(job), rethrow_failure);
  asio::co_spawn(executor, drain_stderr(job), rethrow_failure);

  // Both pipes are read at once, so that a child filling one cannot block.
  co_await drain(job->out, job->stdout_text);
  if (!job->stderr_drained) {
    error_code ec;
    co_await job->err_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  int status = 0;
  const bool reaped = co_await reap_child(job->pid, status);
  job->finished = true;
  job->deadline.cancel();

  result.stdout_text = std::move(job->stdout_text);
  result.stderr_text = std::move(job->stderr_text);
  result.timed_out = job->timed_out;
  result.ran = reaped && !job->timed_out;
  if (result.ran) result.exit_status = status;
  co_return result;
}

}  // namespace zorvane
