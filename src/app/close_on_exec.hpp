#pragma once
// Asio opens sockets without close-on-exec. The window's web engine starts
// helper processes of its own; without this they inherit our sockets and keep
// 127.0.0.1:8765 (or a relay connection) open after we have closed it.

#include <fcntl.h>

namespace zorvane {

inline void set_close_on_exec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace zorvane
