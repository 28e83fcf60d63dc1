// Memory blocks: malloc'd for the plug-ins, counted so that the tests see
// a block held after its box is gone, and failed once on request.
#include "blocks.hpp"

#include <cstdlib>

#include "kv/testing.hpp"

namespace kv {

namespace {

long gLive = 0;          // blocks handed out and not yet freed
bool gFailNext = false;  // the next allocation fails

}  // namespace

void* blocks::allocate(long size) {
    bool fail = gFailNext;
    gFailNext = false;
    if (fail || size < 0) return nullptr;
    void* p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (p) ++gLive;
    return p;
}

void blocks::release(void* p) {
    if (!p) return;
    std::free(p);
    --gLive;
}

void testing::failNextAllocation() { gFailNext = true; }

long testing::liveBlocks() { return gLive; }

}  // namespace kv
