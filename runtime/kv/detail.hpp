// What the signal library needs from the object library; not for tools.
#pragma once

#include <string>

#include "kv/runtime.hpp"

struct kv_class {
    kv::ClassInfo info;
};

struct kv_outlet {
    kv::Box* box;
    int ordinal;  // creation order; later outlets stand further left
    bool signal;
};

namespace kv::detail {

Box* boxOf(void* x);  // the box an instance record belongs to, or null
void markSignalClass();
void chainAppend(t_perfroutine f, long argc, const t_int* argv);
void dropFromChains(void* owner);
void registerChain(Chain* c, bool add);
void beginBuild(Chain* c, void* owner);  // null: building ends

}  // namespace kv::detail
