// Memory blocks the plug-ins ask for (sysmem_newptr), counted
// (Host::heldBlocks).
#pragma once

namespace kv::blocks {

void* allocate(long size);  // null for a negative size or when malloc fails
void release(void* p);      // null is ignored

}  // namespace kv::blocks
