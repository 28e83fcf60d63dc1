// Memory blocks the plug-ins ask for (sysmem_newptr), counted, and failed
// on request for the tests (kv/testing.hpp).
#pragma once

namespace kv::blocks {

void* allocate(long size);  // null for a negative size or a failure
void release(void* p);      // null is ignored

}  // namespace kv::blocks
