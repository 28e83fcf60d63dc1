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
 * and optionally a1, plus whatever else its routine keeps, and the
 * constant dc, its design's gain at 0 Hz) and a routine that fills a set
 * from the parameter samples of one index.
 */
#ifndef KV_COMMON_SOS_H
#define KV_COMMON_SOS_H

#include <cmath>

#include "z_dsp.h"

namespace sos {

/* The section and its drivers are inlined into each perform routine, so
 * that the coefficient routine, known there, is called directly and
 * inlined too. */
#define SOS_INLINE inline __attribute__((always_inline))

/* x1 .. y2 as the recurrence keeps them, plus two peaks kept beside it
 * for settle(): the largest |input| since the state last started from
 * silence (the record's in_peak) and the largest |output| of the vector at
 * hand. */
struct State {
    float x1, x2, y1, y2;
    float in_peak, out_peak;
};

template <class K>
concept HasA1 = requires(K k) { k.a1; };

/* The record's x1 .. y2 in and out of local storage. */
template <class R>
inline State load(const R *x) { return State{x->x1, x->x2, x->y1, x->y2, x->in_peak, 0.0f}; }

template <class R>
inline void store(R *x, const State &s) {
    x->x1 = s.x1;
    x->x2 = s.x2;
    x->y1 = s.y1;
    x->y2 = s.y2;
    x->in_peak = s.in_peak;
}

/* The larger of p and |v|; a NaN v leaves p (settle() deals with NaN). */
SOS_INLINE float peak_of(float p, float v) {
    const float a = std::fabs(v);
    return a > p ? a : p;
}

template <class K>
SOS_INLINE float tick(const K &k, float x, State &s) {
    float y;
    if constexpr (HasA1<K>)
        y = k.a0 * x + k.a1 * s.x1 + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    else
        y = k.a0 * x + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    s.in_peak = peak_of(s.in_peak, x);
    s.out_peak = peak_of(s.out_peak, y);
    return y;
}

/* A coefficient jump. The new poles would ring on a state left by a
 * very different set (a cutoff jumping from 19845 Hz to 20 Hz gives over
 * 1000 times the input), so across a jump the state starts again instead.
 *
 * The measure of a set is the three margins of its stability triangle,
 *   m+ = 1 + b1 + b2 = (1 − p1)(1 − p2), the poles' distances from z = 1,
 *   m− = 1 − b1 + b2 = (1 + p1)(1 + p2), their distances from z = −1,
 *   m0 = 1 − b2 = 1 − p1·p2, their distance from the unit circle,
 * all positive for a stable set (the held edges' sets included). Two sets
 * are a jump apart when any margin changes by more than a factor of
 * kJump = 10, in either direction. Near the ends of the range the margins
 * go as the square of the tangent's argument, so for a cutoff this is a
 * factor of about 3.2 in frequency there: 1 kHz → 3 kHz at 44.1 kHz is no
 * jump (m+ grows 7.5 times), 1 kHz → 4 kHz is one. Between sets that are
 * no jump apart the carried state rings by at most about +9 dB over the
 * input's peak for these designs (checked over cutoffs and centres from
 * 1 Hz to 0.499·sr, Q 0.707 .. 100, for noise, DC, sr/2 and sr/4). */
const double kJump = 10.0;

/* The b1, b2 of the set the recurrence last ran on: all that the jump
 * test needs of it. The poles of a new instance stand at the origin
 * (b1 = b2 = 0), and its state is silence, on which a restart is void. */
struct Last {
    float b1, b2;
};

template <class R>
inline Last load_last(const R *x) { return Last{x->last_b1, x->last_b2}; }

template <class R>
inline void store_last(R *x, const Last &l) {
    x->last_b1 = l.b1;
    x->last_b2 = l.b2;
}

template <class K>
inline Last last_of(const K &k) { return Last{k.b1, k.b2}; }

/* A margin below 2^-23 counts as 2^-23: there it is a few roundings of
 * b1 and b2 (the sets held at an edge sit there), and it moves by large
 * factors with the last bits alone. */
const double kMarginFloor = 0x1p-23;

/* (plain comparisons: std::fmax is a library call without fast-math) */
inline double at_least_floor(double m) { return m < kMarginFloor ? kMarginFloor : m; }

SOS_INLINE void margins(double b1, double b2, double m[3]) {
    m[0] = at_least_floor(1.0 + b1 + b2);
    m[1] = at_least_floor(1.0 - b1 + b2);
    m[2] = at_least_floor(1.0 - b2);
}

/* Whether the set k is a jump from the set the margins of l describe:
 * m_new > kJump·m_old or m_old > kJump·m_new for any of the three, in
 * double. */
template <class K>
SOS_INLINE bool jumped(const Last &l, const K &k) {
    double om[3], nm[3];
    margins(l.b1, l.b2, om);
    margins(k.b1, k.b2, nm);
    for (int j = 0; j < 3; j++)
        if (nm[j] > kJump * om[j] || om[j] > kJump * nm[j]) return true;
    return false;
}

/* The state a restart on set k leaves: that of the design after an input
 * held at x1 forever, x2 = x1 and y1 = y2 = G·x1 with the design's gain at
 * 0 Hz, G = K::dc (1 for the lowpass and the band-reject filter, 0 for the
 * highpass and the bandpass). The 32-bit set's own (a0 + a1 + a2)/(1 + b1
 * + b2) is not used: where the poles crowd z = 1 both sums are a few
 * roundings and their quotient can be anything. From there the output is
 * the set's response to an input bounded by the real one, within the
 * set's gain Σ|h|, and a steady signal goes on without a step through a
 * lowpass or a band-reject filter. x1 + 0·(x2 + y1 + y2) keeps a
 * non-finite state non-finite (settle() tells a vector that met one by
 * its state) and is x1 for a finite one. */
template <class K>
SOS_INLINE void restart(const K &k, State &s) {
    (void)k;
    float x1 = (float)((double)s.x1 + 0.0 * ((double)s.x2 + (double)s.y1 + (double)s.y2));
    float y = K::dc * x1;
    s.x2 = x1;
    s.y1 = y;
    s.y2 = y;
}

/* Restarts the state when k is a jump from l; l becomes k's. */
template <class K>
SOS_INLINE void follow(Last &l, const K &k, State &s) {
    if (jumped(l, k)) restart(k, s);
    l = last_of(k);
}

/* One set for the whole vector. in and out may be the same memory. */
template <class K>
SOS_INLINE void run_fixed(const K &k, State &state, const float *in, float *out, long n) {
    State s = state;
    for (long i = 0; i < n; i++) out[i] = tick(k, in[i], s);
    state = s;
}

/* Starts at set k; after each sample every recurrence coefficient grows
 * by its step, the sum rounded to a 32-bit float. */
template <class K>
SOS_INLINE void run_ramp(K k, const K &step, State &state, const float *in, float *out, long n) {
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
SOS_INLINE void run_per_sample(Fill fill, Last &last, State &state, const float *in, float *out, long n) {
    State s = state;
    Last l = last;
    K k;
    for (long i = 0; i < n; i++) {
        fill(k, i);
        follow(l, k, s);
        out[i] = tick(k, in[i], s);
    }
    state = s;
    last = l;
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
 * written, so out may share memory with in or a parameter vector.
 *
 * The jump test (follow) runs once per set: per sample in mode 2, on the
 * vector's set in the per-vector mode. Interpolated, the first sample's set
 * is tested against the set the previous vector ended on; when the last
 * sample's set is a jump from the first, a ramp between them would ring
 * as a jump does, so the vector runs on the last sample's set instead,
 * from a restart at its first sample. */
template <class K, class Fill>
SOS_INLINE void run_driven(short quality, Fill fill, StepRule rule, Last &last, State &state,
                       const float *in, float *out, long n) {
    if (n < 1) return;
    K start;
    if (quality == 2) {
        run_per_sample<K>(fill, last, state, in, out, n);
    } else if (quality == 1 && n > 1) {
        K end, step;
        fill(start, 0);
        fill(end, n - 1);
        if (jumped(last_of(start), end)) {
            restart(end, state);
            last = last_of(end);
            run_fixed(end, state, in, out, n);
            return;
        }
        follow(last, start, state);
        last = last_of(end);
        step = start;
        step.a0 = rule(start.a0, end.a0, n);
        if constexpr (HasA1<K>) step.a1 = rule(start.a1, end.a1, n);
        step.a2 = rule(start.a2, end.a2, n);
        step.b1 = rule(start.b1, end.b1, n);
        step.b2 = rule(start.b2, end.b2, n);
        run_ramp(start, step, state, in, out, n);
    } else {
        fill(start, 0);
        follow(last, start, state);
        run_fixed(start, state, in, out, n);
    }
}

/* No stable set sends more than about 3 times the largest input it has had
 * (Σ|h| of every design over its whole range, at most 2.98 for a band-reject
 * filter a few octaves wide). An output beyond kBurst times it is a set
 * changing under a ringing state and pumping energy into it: a narrow band
 * below about 60 Hz whose centre jitters by up to 1.5x a vector gains more
 * per change than its slow poles lose, up to 1e30 times its input. */
const float kBurst = 8.0f;

/* After a vector: a non-finite value that entered the recurrence stays in
 * every later output of the vector and in the state, so the state tells.
 * Then the non-finite outputs go out as 0 and the state starts again from
 * silence. A finite vector louder than kBurst times the input's peak has
 * its outputs held to that bound and the state restarted for the design K.
 * Other vectors pass untouched. */
template <class K>
inline void settle(State &s, float *out, long n) {
    if (!(std::isfinite(s.x1) && std::isfinite(s.x2) && std::isfinite(s.y1) && std::isfinite(s.y2))) {
        for (long i = 0; i < n; i++)
            if (!std::isfinite(out[i])) out[i] = 0.0f;
        s = State{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        return;
    }
    const float bound = kBurst * s.in_peak;
    if (s.out_peak > bound) {
        for (long i = 0; i < n; i++) out[i] = out[i] > bound ? bound : out[i] < -bound ? -bound : out[i];
        restart(K(), s);
    }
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
SOS_INLINE void run_band(R *x, Coeff coeff, const float *in, const float *cf, const float *qf, float *out,
                     long n) {
    State s = load(x);
    Last l = load_last(x);
    run_driven<K>(
        x->quality,
        [x, coeff, cf, qf](K &k, long i) { coeff(x, &k, cf ? cf[i] : x->center, qf ? qf[i] : x->q); },
        step_by_reciprocal, l, s, in, out, n);
    settle<K>(s, out, n);
    store(x, s);
    store_last(x, l);
}

/* One vector with one set, filled by fill(set) before any output and
 * tested for a jump from the last set. */
template <class K, class R, class Fill>
SOS_INLINE void run_vector(R *x, Fill fill, const float *in, float *out, long n) {
    K k;
    fill(k);
    State s = load(x);
    Last l = load_last(x);
    follow(l, k, s);
    run_fixed(k, s, in, out, n);
    settle<K>(s, out, n);
    store(x, s);
    store_last(x, l);
}

/* One vector of a cutoff signal, in the mode of the record's `quality`;
 * coeff(x, set, cutoff) fills a set. The interpolated steps are
 * (end − start)/(n − 1). */
template <class K, class R, class Coeff>
SOS_INLINE void run_cutoff(R *x, Coeff coeff, const float *in, const float *cut, float *out, long n) {
    State s = load(x);
    Last l = load_last(x);
    run_driven<K>(
        x->quality, [x, coeff, cut](K &k, long i) { coeff(x, &k, cut[i]); }, step_by_division, l, s, in, out,
        n);
    settle<K>(s, out, n);
    store(x, s);
    store_last(x, l);
}

/* A band set for centre f and Q at sr: set(k, wb, d) fills it from the
 * bandwidth angle wb = π·(f/Q)/sr and the centre term d, with wb held
 * inside (0, π/2); a set that rounds unstable is made again from the
 * values hold_band gives. */
template <class K, class Set>
SOS_INLINE void band_coeff(K *k, float f, float q, float sr, Set set) {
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
