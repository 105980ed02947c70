#pragma once
// A relay's record: one JSON object per line on stdout, for the journal and
// for the tests that read it.

#include <nlohmann/json.hpp>

namespace zorvane::kit {

// Writes `event` with an "ms" member added (milliseconds on the monotonic
// clock, the same in every process of the machine) as one compact line, and
// flushes it. Thread-safe. Invalid UTF-8 from peers is replaced, so that the
// line is always JSON.
void emit_event(const nlohmann::json& event);

}  // namespace zorvane::kit
