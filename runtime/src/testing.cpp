// kv/testing.hpp, built into the tests, the benchmarks and the fuzzers only
// (the static library kv_testing): the runtime the plug-ins and hosts load
// carries none of it.
//
// The allocation switch stands in front of the runtime's sysmem_newptr: the
// program exports its own sysmem_newptr (kv_testing's link option), which a
// plug-in binds to before the library's, and hands every call it does not
// fail on to the library's.
#include "kv/testing.hpp"

#include <dlfcn.h>

#include "box.hpp"

namespace {

bool gFailNext = false;  // the next sysmem_newptr returns null

using Allocator = void* (*)(long);

Allocator runtimeAllocator() {
    static const auto next = reinterpret_cast<Allocator>(dlsym(RTLD_NEXT, "sysmem_newptr"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* sysmem_newptr(long size) {
    if (gFailNext) {
        gFailNext = false;
        return nullptr;
    }
    Allocator next = runtimeAllocator();
    return next ? next(size) : nullptr;
}

namespace kv::testing {

void failNextAllocation() { gFailNext = true; }

long liveBlocks() { return Host::get().heldBlocks(); }

t_outlet* outletOf(Box& box, int fromLeft) {
    int k = box.outlets() - 1 - fromLeft;
    if (k < 0 || k >= box.outlets()) return nullptr;
    return detail::BoxSurface::outletAt(box, k);
}

}  // namespace kv::testing
