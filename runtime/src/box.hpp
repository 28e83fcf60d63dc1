// What the plug-ins' calls do to boxes: the record newobject hands the
// constructor, outlets and what they send, proxy inlets.
#pragma once

#include "kv/runtime.hpp"

struct kv_outlet {
    kv::Box* box;
    int ordinal;  // creation order; later outlets stand further left
    bool signal;
};

namespace kv::detail {

struct BoxSurface {
    // The box an instance record belongs to, or null.
    static Box* of(void* record);
    // newobject: the zeroed record of the box whose constructor runs, the
    // same one on a second call; null outside its class's constructor.
    static void* newRecord(t_class* cls);
    // outlet_new: a message outlet, or a signal one for type "signal".
    static kv_outlet* addOutlet(void* record, const char* type);
    // outlet_list, outlet_anything, outlet_float: one Outlet event.
    static void* send(kv_outlet* o, t_symbol* selector, short argc, const t_atom* argv);
    // proxy_new: inlet n writes its number to *loc while it is handled.
    static void* addProxy(void* record, long n, t_int32* loc);
    // The box's outlet in creation order (for the tests' outlet handle).
    static kv_outlet* outletAt(Box& box, int index) { return box.outlets_[static_cast<size_t>(index)].get(); }
};

}  // namespace kv::detail
