#pragma once
// The orderly end of a relay connection, beside relay_abort.

#include "link/relay_connection.hpp"

namespace zorvane {

// Ends our direction in order, once every relay_send has completed: the
// relay gets what was sent and then the end of the connection, which it
// passes on in order. (An abort with bytes of the relay's still unread makes
// the kernel reset the connection, and the relay takes that for a lost link
// and cuts the other side short, with what was on its way to it.) Receives go
// on until the relay ends the connection; abort it then, or when waiting for
// that takes too long.
void relay_finish(RelayConnection& connection) noexcept;

}  // namespace zorvane
