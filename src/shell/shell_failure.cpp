/*
 * Reports a fatal shell failure on standard error and aborts the process.
 */
#include "shell/shell_failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace zorvane {

void fail_shell(std::string_view description) {
  // The precision bounds the print, since a string_view's data need not end in a zero byte.
  std::fprintf(stderr, "error running Zorvane: %.*s\n", static_cast<int>(description.size()),
               description.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zorvane
