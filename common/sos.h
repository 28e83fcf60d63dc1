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

#include "z_dsp.h"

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
 * lies in (0, π/2). hold_open holds w ≤ 0 (NaN included) at `low` and
 * w ≥ π/2 at `high`, and leaves every argument inside alone; stable()
 * then catches the few sets inside that 32-bit rounding makes unstable,
 * which the filter replaces by an edge's set. Each filter picks edges
 * where its held design is well conditioned in 32-bit coefficients: near
 * an edge where it passes everything the poles crowd z = ±1, rounding
 * noise grows as 1/(4c²) and rounding can push a pole outside the unit
 * circle, so that edge stays a little inside; at an edge where it passes
 * nothing, an argument whose coefficients round to zero is the clean
 * limit. */
const double kPi = 3.141592653589793;

inline double hold_open(double w, double low, double high) {
    if (!(w > 0.0)) return low;
    if (!(w < kPi / 2)) return high;
    return w;
}

/* Whether both poles of 1 + b1·z⁻¹ + b2·z⁻² lie strictly inside the unit
 * circle for the 32-bit values the recurrence uses: |b2| < 1 and
 * |b1| < 1 + b2 (the stability triangle), tested in double. NaN fails.
 * Near z = ±1 a design that is stable in exact arithmetic can round to a
 * pole on or outside the circle; the output then drifts or grows. */
template <class K>
inline bool stable(const K &k) {
    double b1 = k.b1, b2 = k.b2;
    return std::fabs(b2) < 1.0 && std::fabs(b1) < 1.0 + b2;
}

/* The band filters. With wb = π·(f/Q)/sr, t = tan(wb) and the centre term
 * d = 2·cos(2π·f/sr), the bandpass and the band-reject filter share the
 * denominator
 *   1 − d/(1 + t)·z⁻¹ + (1 − t)/(1 + t)·z⁻²,
 * so b1 = −d/(1 + t), 1 ∓ b2 = 2t/(1 + t) and 2/(1 + t), and the margins
 * of the stability triangle at z = ±1 are 1 ± b1 + b2 = (2 ∓ d)/(1 + t):
 * stable for t > 0 and |d| < 2. The margins vanish as the bandwidth goes to 0
 * (t → 0) or to sr/2 (t → ∞) and as the centre goes to 0 or sr/2
 * (|d| → 2); there 32-bit rounding, below 3e-7 on these terms, decides.
 *
 * Edges: wb ≤ 0 (a bandwidth at or below 0 Hz, NaN) is held at 2^-21
 * (1.5e-7·sr), where 1 − b2 = 2^-20; wb ≥ π/2 (a bandwidth at or past
 * sr/2) at 0.495·π (0.495·sr), where 1 + b2 = 0.031. */
const double kTwoPi = 6.283185307179586;
const double kBandNarrow = 0x1p-21;
const double kBandWide = kPi * 0.495;
const double kPoleMargin = 0x1p-20;

/* d = 2·cos(2π·f/sr) in double. A centre that is not finite has no
 * cosine: it counts as sr/4, d = 0, where the poles stand farthest from
 * z = ±1. Every finite centre keeps its own d. */
inline double centre_term(float f, float sr) {
    double d = 2.0 * std::cos(kTwoPi * (double)f / (double)sr);
    return std::isfinite(d) ? d : 0.0;
}

/* For a band set that failed stable(): wb held to [2^-21, 0.495·π] and
 * |d| to at most 2 − 2^-20·(1 + tan wb). Before rounding this leaves
 * 1 ∓ b2 ≥ 2^-20 and both margins (2 ∓ d)/(1 + t) ≥ 2^-20 (9.5e-7), more
 * than three times what rounding c, d, a0, b1 and b2 can take away, so
 * the set made from the held values is stable. A centre within a few Hz
 * of 0 or sr/2 so moves to where the poles keep that margin. */
inline void hold_band(double &wb, double &d) {
    if (wb < kBandNarrow) wb = kBandNarrow;
    if (wb > kBandWide) wb = kBandWide;
    double lim = 2.0 - kPoleMargin * (1.0 + std::tan(wb));
    if (d > lim) d = lim;
    if (d < -lim) d = -lim;
}

/* One vector of a band filter with a parameter signal, in the update mode
 * of the record's `quality`: the centre and Q of each set from the
 * vectors cf and qf where given (not null), else from the record's
 * `center` and `q`, read again for every set. coeff(x, set, centre, Q)
 * fills a set. The interpolated steps are (end − start)·(1/(n − 1)). */
template <class K, class R, class Coeff>
inline void run_band(R *x, Coeff coeff, const float *in, const float *cf, const float *qf, float *out,
                     long n) {
    State s = load(x);
    run_driven<K>(
        x->quality,
        [x, coeff, cf, qf](K &k, long i) { coeff(x, &k, cf ? cf[i] : x->center, qf ? qf[i] : x->q); },
        step_by_reciprocal, s, in, out, n);
    settle(s, out, n);
    store(x, s);
}

/* One vector with one set, filled by fill(set) before any output. */
template <class K, class R, class Fill>
inline void run_vector(R *x, Fill fill, const float *in, float *out, long n) {
    K k;
    fill(k);
    State s = load(x);
    run_fixed(k, s, in, out, n);
    settle(s, out, n);
    store(x, s);
}

/* One vector of a cutoff signal, in the mode of the record's `quality`;
 * coeff(x, set, cutoff) fills a set. The interpolated steps are
 * (end − start)/(n − 1). */
template <class K, class R, class Coeff>
inline void run_cutoff(R *x, Coeff coeff, const float *in, const float *cut, float *out, long n) {
    State s = load(x);
    run_driven<K>(
        x->quality, [x, coeff, cut](K &k, long i) { coeff(x, &k, cut[i]); }, step_by_division, s, in, out, n);
    settle(s, out, n);
    store(x, s);
}

/* A band set for centre f and Q at sr: set(k, wb, d) fills it from the
 * bandwidth angle wb = π·(f/Q)/sr and the centre term d, with wb held
 * inside (0, π/2); a set that rounds unstable is made again from the
 * values hold_band gives. */
template <class K, class Set>
inline void band_coeff(K *k, float f, float q, float sr, Set set) {
    double wb = hold_open((double)f / (double)q / (double)sr * kPi, kBandNarrow, kBandWide);
    set(k, wb, centre_term(f, sr));
    if (!stable(*k)) {
        double d = k->d;
        hold_band(wb, d);
        set(k, wb, d);
    }
}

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
