/* sosdsp.h -- the host plumbing of the second-order filters: which perform
 * routine "dsp" puts in the chain for the signals connected. */
#ifndef KV_COMMON_SOSDSP_H
#define KV_COMMON_SOSDSP_H

#include "z_dsp.h"

namespace sos {

/* "dsp" of a cutoff filter, records inlet 0 (audio), inlet 1 (cutoff),
 * outlet 0: perform2 when a signal drives the cutoff, else perform1. */
template <class R>
inline void add_cutoff_perform(R *x, t_signal **sp, short *count, t_perfroutine perform1,
                               t_perfroutine perform2) {
    if (count[1])
        dsp_add(perform2, 5, x, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec, sp[0]->s_n);
    else
        dsp_add(perform1, 4, x, sp[0]->s_vec, sp[2]->s_vec, sp[0]->s_n);
}

/* "dsp" of a band filter, records inlet 0 (audio), 1 (centre), 2 (Q),
 * outlet 0: perform4 with both parameter signals, perform2 with the
 * centre's only, perform3 with Q's only, else perform1. */
template <class R>
inline void add_band_perform(R *x, t_signal **sp, short *count, t_perfroutine perform1,
                             t_perfroutine perform2, t_perfroutine perform3, t_perfroutine perform4) {
    if (count[1] && count[2])
        dsp_add(perform4, 6, x, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec, sp[3]->s_vec, sp[0]->s_n);
    else if (count[1])
        dsp_add(perform2, 5, x, sp[0]->s_vec, sp[1]->s_vec, sp[3]->s_vec, sp[0]->s_n);
    else if (count[2])
        dsp_add(perform3, 5, x, sp[0]->s_vec, sp[2]->s_vec, sp[3]->s_vec, sp[0]->s_n);
    else
        dsp_add(perform1, 4, x, sp[0]->s_vec, sp[3]->s_vec, sp[0]->s_n);
}

} /* namespace sos */

#endif
