// Hooks for the tests, the benchmarks and the fuzzers, not for hosts: a
// switch that fails the next memory block, the count of blocks held, and a
// box's outlet handle for a benchmark bound that calls outlet functions
// itself.
#pragma once

#include "kv/runtime.hpp"

namespace kv::testing {

// Makes the next sysmem_newptr fail, to test failure paths.
void failNextAllocation();
// Blocks handed out by sysmem_newptr and not yet freed.
long liveBlocks();
// Outlet fromLeft of the box (0 is the leftmost), as outlet_new returned
// it to the plug-in; null when there is none.
t_outlet* outletOf(Box& box, int fromLeft);

}  // namespace kv::testing
