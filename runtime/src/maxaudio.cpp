// MaxAudio's exported surface: the C functions of z_dsp.h, handed to the
// box, the registry and the chain parts of MaxAPI.
#include "box.hpp"
#include "chain.hpp"
#include "console.hpp"
#include "registry.hpp"

extern "C" {

void z_dsp_setup(t_pxobject* x, long nsignals) {
    if (!x || !kv::detail::BoxSurface::of(x) || nsignals < 1 || nsignals > 64) {
        kv::console::hostError("z_dsp_setup with a bad instance or signal count");
        return;
    }
    x->z_in = 0;
    x->z_nin = static_cast<t_int32>(nsignals);
}

void z_add_signalmethod(void) { kv::registry::markSignal(); }

void z_dsp_free(t_pxobject* x) {
    if (x) kv::detail::ChainSurface::dropEverywhere(x);
}

void dsp_addv(t_perfroutine f, long argc, t_int* argv) {
    if (argc < 0) {
        kv::console::hostError("dsp_add: the argument count does not match the arguments");
        return;
    }
    kv::detail::ChainSurface::append(f, argc, argv);
}

}  // extern "C"
