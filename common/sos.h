/* sos.h -- the second-order section shared by the second-order filters,
 * and the three ways its coefficients follow a parameter signal.
 *
 * Direct form I, all in 32-bit floats:
 *   y = a0·x + a1·x1 + a2·x2 − b1·y1 − b2·y2, summed left to right,
 * then x2 = x1, x1 = x, y2 = y1, y1 = y. A coefficient set without an a1
 * member drops the x1 term from the sum (not a zero term: the sum keeps
 * its exact rounding).
 *
 * A filter hands in its own coefficient set type (members a0, a2, b1, b2
 * and optionally a1, plus whatever else its routine keeps) and a routine
 * that fills a set from the parameter samples of one index.
 */
#ifndef KV_COMMON_SOS_H
#define KV_COMMON_SOS_H

#include <cmath>

namespace sos {

struct State {
    float x1, x2, y1, y2;
};

template <class K>
concept HasA1 = requires(K k) { k.a1; };

/* The record's x1 .. y2 in and out of local storage. */
template <class R>
inline State load(const R *x) { return State{x->x1, x->x2, x->y1, x->y2}; }

template <class R>
inline void store(R *x, const State &s) {
    x->x1 = s.x1;
    x->x2 = s.x2;
    x->y1 = s.y1;
    x->y2 = s.y2;
}

template <class K>
inline float tick(const K &k, float x, State &s) {
    float y;
    if constexpr (HasA1<K>)
        y = k.a0 * x + k.a1 * s.x1 + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    else
        y = k.a0 * x + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

/* One set for the whole vector. in and out may be the same memory. */
template <class K>
inline void run_fixed(const K &k, State &state, const float *in, float *out, long n) {
    State s = state;
    for (long i = 0; i < n; i++) out[i] = tick(k, in[i], s);
    state = s;
}

/* Starts at set k; after each sample every recurrence coefficient grows
 * by its step, the sum rounded to a 32-bit float. */
template <class K>
inline void run_ramp(K k, const K &step, State &state, const float *in, float *out, long n) {
    State s = state;
    for (long i = 0; i < n; i++) {
        out[i] = tick(k, in[i], s);
        k.a0 += step.a0;
        if constexpr (HasA1<K>) k.a1 += step.a1;
        k.a2 += step.a2;
        k.b1 += step.b1;
        k.b2 += step.b2;
    }
    state = s;
}

/* A new set before every sample: fill(set, i) reads the parameter samples
 * of index i, before output sample i is written. */
template <class K, class Fill>
inline void run_per_sample(Fill fill, State &state, const float *in, float *out, long n) {
    State s = state;
    K k;
    for (long i = 0; i < n; i++) {
        fill(k, i);
        out[i] = tick(k, in[i], s);
    }
    state = s;
}

/* How the interpolated mode forms its per-sample step from the start and
 * end values of one coefficient over n samples (n > 1). */
typedef float (*StepRule)(float start, float end, long n);

/* (end − start) / (n − 1), in 32-bit floats */
inline float step_by_division(float start, float end, long n) {
    return (end - start) / (float)(n - 1);
}

/* (end − start) · (1 / (n − 1)), the reciprocal in double precision */
inline float step_by_reciprocal(float start, float end, long n) {
    return (float)((end - start) * (1.0 / (double)(n - 1)));
}

/* The update modes of a parameter signal, chosen by "quality":
 * 1 interpolated between the sets of the first and last samples,
 * 2 a new set every sample, anything else one set from the first sample.
 * Every parameter sample a set needs is read before any output is
 * written, so out may share memory with in or a parameter vector. */
template <class K, class Fill>
inline void run_driven(short quality, Fill fill, StepRule rule, State &state, const float *in,
                       float *out, long n) {
    if (n < 1) return;
    K start;
    if (quality == 2) {
        run_per_sample<K>(fill, state, in, out, n);
    } else if (quality == 1 && n > 1) {
        K end, step;
        fill(start, 0);
        fill(end, n - 1);
        step = start;
        step.a0 = rule(start.a0, end.a0, n);
        if constexpr (HasA1<K>) step.a1 = rule(start.a1, end.a1, n);
        step.a2 = rule(start.a2, end.a2, n);
        step.b1 = rule(start.b1, end.b1, n);
        step.b2 = rule(start.b2, end.b2, n);
        run_ramp(start, step, state, in, out, n);
    } else {
        fill(start, 0);
        run_fixed(start, state, in, out, n);
    }
}

/* After a vector: a non-finite value that entered the recurrence stays in
 * every later output of the vector and in the state, so the state tells.
 * Then the non-finite outputs go out as 0 and the state starts again from
 * silence; finite vectors pass untouched. */
inline void settle(State &s, float *out, long n) {
    if (std::isfinite(s.x1) && std::isfinite(s.x2) && std::isfinite(s.y1) && std::isfinite(s.y2))
        return;
    for (long i = 0; i < n; i++)
        if (!std::isfinite(out[i])) out[i] = 0.0f;
    s = State{0.0f, 0.0f, 0.0f, 0.0f};
}

/* The bilinear designs are stable only while the tangent's argument w
 * lies in (0, π/2). Below `low` (NaN included) w is held at `low`; at or
 * above π/2 at `high`. Each filter picks edges where its held design is
 * well conditioned in 32-bit coefficients: near an edge where the filter
 * passes everything, the poles crowd z = ±1, rounding noise grows as
 * 1/(4c²) and rounding can push a pole outside the unit circle, so that
 * edge stays a little inside (0.495 or 0.005 of the sample rate); at an
 * edge where it passes nothing, an argument whose coefficients round to
 * zero is the clean limit. Inside [low, π/2) w is returned unchanged. */
const double kPi = 3.141592653589793;

inline double hold_inside(double w, double low, double high) {
    if (!(w >= low)) return low;
    if (!(w < kPi / 2)) return high;
    return w;
}

} /* namespace sos */

#endif
