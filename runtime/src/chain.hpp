// What dsp_add and z_dsp_free do to chains: the chain a "dsp" message
// fills, and every chain an instance may stand in.
#pragma once

#include "kv/runtime.hpp"

namespace kv::detail {

struct ChainSurface {
    // dsp_add: an entry for the box whose "dsp" runs; refused with one
    // "host:" error outside a "dsp" message.
    static void append(t_perfroutine f, long argc, const t_int* argv);
    // z_dsp_free, and a box freed: its entries leave every chain.
    static void dropEverywhere(void* owner);
};

}  // namespace kv::detail
