// The console and the event log inside the library: what plug-ins post,
// the host's own errors and the outlets' messages, in the order they happen.
#pragma once

#include <string>

#include "kv/runtime.hpp"

namespace kv::console {

// Hands the event to the sink and keeps it in the log, as set.
void record(Event e);
// Whether an event would go anywhere (the log is kept or a sink is set):
// outlets skip building one when not. Read on every outlet call.
extern bool listening;
inline bool wanted() { return listening; }
void post(std::string text);
void error(std::string text);
// "host: TEXT": a plug-in called the host wrongly, or the host failed.
void hostError(const std::string& text);

}  // namespace kv::console
