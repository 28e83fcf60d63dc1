// MaxAudio: signal inlets, the signal-class flag and dsp_add.
#include "kv/detail.hpp"

using kv::Host;

extern "C" {

void z_dsp_setup(t_pxobject* x, long nsignals) {
    // A refused setup leaves z_nin as it was, which is 0 in a fresh record, so the box then counts
    // no signal inlets.
    if (!x || !kv::detail::boxOf(x) || nsignals < 1 || nsignals > 64) {
        Host::get().hostError("z_dsp_setup with a bad instance or signal count");
        return;
    }
    x->z_in = 0;
    x->z_nin = static_cast<t_int32>(nsignals);
}

void z_add_signalmethod(void) { kv::detail::markSignalClass(); }

void z_dsp_free(t_pxobject* x) {
    if (x) kv::detail::dropFromChains(x);
}

void dsp_addv(t_perfroutine f, long argc, t_int* argv) {
    if (argc < 0) {
        Host::get().hostError("dsp_add: the argument count does not match the arguments");
        return;
    }
    // No owner is passed here: chainAppend takes it from the build in progress and refuses the
    // call when none is running.
    kv::detail::chainAppend(f, argc, argv);
}

}  // extern "C"
