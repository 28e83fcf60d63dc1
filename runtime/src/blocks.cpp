// Memory blocks: malloc'd for the plug-ins, and counted, so that a host
// sees a block held after its box is gone.
#include "blocks.hpp"

#include <cstdlib>

#include "kv/runtime.hpp"

namespace kv {

namespace {

long gLive = 0;  // blocks handed out and not yet freed

}  // namespace

void* blocks::allocate(long size) {
    if (size < 0) return nullptr;
    void* p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (p) ++gLive;
    return p;
}

void blocks::release(void* p) {
    if (!p) return;
    std::free(p);
    --gLive;
}

long Host::heldBlocks() const { return gLive; }

}  // namespace kv
