#pragma once
// The reasons the client's log gives when a carried connection fails before
// it has answered, in the words of the link's own error texts.

#include <chrono>
#include <string>

#include "link/relay_connection.hpp"

namespace zorvane {

// Why a relay connection stopped carrying: its error's text, or that it
// closed, or that it sent text where only data belongs.
std::string loss_text(const RelayItem& item);

// "the device host did not answer within 10 s"
std::string no_answer_text(std::chrono::milliseconds limit);

}  // namespace zorvane
