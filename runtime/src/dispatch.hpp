// Typed dispatch: a message routed to the class's handler and its atoms
// converted by the registered type codes, then the call made through the
// signature the codes spell out (ext.h lists them).
#pragma once

#include <cstddef>
#include <string>

#include "kv/runtime.hpp"

namespace kv::dispatch {

// Calls the class's constructor with the box's arguments; the record it
// returns, or null (after one console error when the arguments do not fit
// its codes).
void* construct(const ClassInfo& cls, t_symbol* name, const t_atom* argv, size_t argc);

// Delivers a message to an instance record of cls: bang, int and float to
// their handlers (a number to the other number handler, then to "list",
// when its own is missing), a one-number list as that number, anything
// else to the method registered under its selector. A message nobody
// answers, or whose arguments do not fit, gets one console error.
void deliver(const ClassInfo& cls, void* record, t_symbol* selector, const t_atom* argv, size_t argc);

// The class's "assist" handler into a 512-byte buffer; "" without one.
std::string assist(const ClassInfo& cls, void* record, void* box, long kind, long index);

}  // namespace kv::dispatch
