/* filterargs.h -- creation arguments of the second-order filters.
 *
 * Each filter takes numbers only; a symbol where a number is due posts the
 * filter's error and a notice of the default, and the default stands.
 */
#ifndef KV_COMMON_FILTERARGS_H
#define KV_COMMON_FILTERARGS_H

#include "ext.h"

/* true, and the value in *v, for an int or float atom */
static inline bool filterargs_number(const t_atom *a, double *v) {
    if (a->a_type == A_FLOAT) {
        *v = a->a_w.w_float;
        return true;
    }
    if (a->a_type == A_LONG) {
        *v = (double)a->a_w.w_long;
        return true;
    }
    return false;
}

/* "[cutoff]": only the first atom counts. *cutoff keeps its default
 * (given in Hz as fallback) unless that atom is a number. */
static inline void filterargs_cutoff(const char *name, long fallback, short argc, const t_atom *argv,
                                     double *cutoff) {
    *cutoff = (double)fallback;
    if (argc > 0 && !filterargs_number(&argv[0], cutoff)) {
        *cutoff = (double)fallback;
        error("%s: illegal argument(s)", name);
        post("Cutoff frequency set to %ld Hz", fallback);
    }
}

/* "[centre [Q]]": a first atom that is no number posts its error and the
 * centre notice and ends the reading (Q keeps its default without a
 * word); a second atom that is no number posts the Q error and notice.
 * Atoms after the second are ignored. */
static inline void filterargs_band(const char *name, long center_fallback, long q_fallback, short argc,
                                   const t_atom *argv, double *center, double *q) {
    *center = (double)center_fallback;
    *q = (double)q_fallback;
    if (argc > 0 && !filterargs_number(&argv[0], center)) {
        *center = (double)center_fallback;
        error("%s: illegal argument(s)", name);
        post("Center frequency set to %ld Hz", center_fallback);
        return;
    }
    if (argc > 1 && !filterargs_number(&argv[1], q)) {
        *q = (double)q_fallback;
        error("%s: illegal argument", name);
        post("Q set to %ld", q_fallback);
    }
}

#endif
