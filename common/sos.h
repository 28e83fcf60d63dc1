/* sos.h -- the second-order section of the second-order filters, its
 * coefficient sets, and the three ways its coefficients follow a parameter
 * signal.
 *
 * Direct form I, all in 32-bit floats:
 *   y = a0·x + a1·x1 + a2·x2 − b1·y1 − b2·y2, summed left to right,
 * then x2 = x1, x1 = x, y2 = y1, y1 = y. A coefficient set without an a1
 * member drops the x1 term from the sum (not a zero term: the sum keeps
 * its exact rounding).
 *
 * A filter hands in its own coefficient set type K (members a0, a2, b1, b2,
 * optionally a1, and the marks `near` and `off`) with two routines:
 * coeff(x, set, f, q) fills a 32-bit set from the parameters, exact(x, f,
 * q) gives the same design's exact set (Exact: its weights in double and
 * its state-variable section). A vector runs in chunks of at most kChunk
 * samples; after each chunk the safety measures of sosguard.h look at
 * what it did (police). A set whose 32-bit roundings stray from its design
 * (`off`: poles crowding z = ±1, lowest cutoffs and narrowest bands), and
 * every set of parameters outside the design's range, runs in the exact
 * form instead: the design itself as a state-variable section in double
 * precision (run_exact), with the state carried across.
 *
 * The record contract. The drivers read and write these members of the
 * filter's instance record R, by name:
 *   float x1, x2, y1, y2   the recurrence's state
 *   float sr               the sample rate the sets are made for
 *   short quality          the update mode of a parameter signal
 *   sos::Core<K> core      the safety measures' and the cache's own state,
 *                          the last member
 * and call sos::core_init(&x->core) once, when the record is made.
 */
#ifndef KV_COMMON_SOS_H
#define KV_COMMON_SOS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sosguard.h"

namespace sos {

/* The section and its drivers are inlined into each perform routine, so
 * that the coefficient routine, known there, is called directly. */
#define SOS_INLINE inline __attribute__((always_inline))

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

/* The recurrence's state: 32-bit floats as the filters keep it, or
 * doubles in the exact form. */
template <class T>
struct StateOf {
    T x1, x2, y1, y2;
};
typedef StateOf<float> State;

template <class K>
concept HasA1 = requires(K k) { k.a1; };

template <class K>
inline auto a1_of(const K &k) {
    if constexpr (HasA1<K>)
        return k.a1;
    else
        return decltype(k.a0)(0);
}

/* One sample of the recurrence, in the state's precision. */
template <class K, class T>
SOS_INLINE T tick(const K &k, T x, StateOf<T> &s) {
    T y;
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

/* tick, keeping the peaks of input and output for the safety measures */
template <class K>
SOS_INLINE float tick_peaks(const K &k, float x, State &s, guard::Peaks &p) {
    const float y = tick(k, x, s);
    p.in = guard::peak_of(p.in, x);
    p.out = guard::peak_of(p.out, y);
    return y;
}

/* One set for n samples. The set, the state and the peaks are copied to
 * locals first: out might alias wherever they are kept. */
template <class K>
SOS_INLINE void run_fixed(const K &set, State &state, const float *in, float *out, long n, guard::Peaks &peaks) {
    const K k = set;
    State s = state;
    guard::Peaks p = peaks;
    for (long i = 0; i < n; i++) out[i] = tick_peaks(k, in[i], s, p);
    state = s;
    peaks = p;
}

/* run_fixed for as long as holds(i) is true; returns the number of samples
 * run. The test stays off the recurrence's dependency chain. */
template <class K, class Holds>
SOS_INLINE long run_fixed_while(const K &set, State &state, const float *in, float *out, long n, guard::Peaks &peaks,
                                Holds holds) {
    const K k = set;
    State s = state;
    guard::Peaks p = peaks;
    long i = 0;
    for (; i < n && holds(i); i++) out[i] = tick_peaks(k, in[i], s, p);
    state = s;
    peaks = p;
    return i;
}

/* Copies the recurrence's coefficients and the marks one by one: a
 * set is often just written as floats, and a copy of the whole set in
 * 16-byte moves would wait for those stores. */
template <class K>
SOS_INLINE void copy_coeffs(K &to, const K &from) {
    to.a0 = from.a0;
    if constexpr (HasA1<K>) to.a1 = from.a1;
    to.a2 = from.a2;
    to.b1 = from.b1;
    to.b2 = from.b2;
    if constexpr (requires { to.off; }) {
        to.near = from.near;
        to.off = from.off;
    }
}

using guard::bits_of;

/* The recurrence's coefficients of a and b have the same bits. */
template <class K>
SOS_INLINE bool same_coeffs(const K &a, const K &b) {
    bool same = bits_of(a.a0) == bits_of(b.a0) && bits_of(a.a2) == bits_of(b.a2) && bits_of(a.b1) == bits_of(b.b1) &&
                bits_of(a.b2) == bits_of(b.b2);
    if constexpr (HasA1<K>) same = same && bits_of(a.a1) == bits_of(b.a1);
    return same;
}

template <class K>
SOS_INLINE void add_step(K &k, const K &step) {
    k.a0 += step.a0;
    if constexpr (HasA1<K>) k.a1 += step.a1;
    k.a2 += step.a2;
    k.b1 += step.b1;
    k.b2 += step.b2;
}

/* From set k; after each sample every recurrence coefficient grows by its
 * step, the sum rounded to a 32-bit float. k is left at the set for the
 * sample after the last; the set of the last sample is returned. */
template <class K>
SOS_INLINE K run_ramp(K &k, const K &by, State &state, const float *in, float *out, long n, guard::Peaks &peaks) {
    const K step = by;
    State s = state;
    guard::Peaks p = peaks;
    K r = k;
    for (long i = 0; i < n - 1; i++) {
        out[i] = tick_peaks(r, in[i], s, p);
        add_step(r, step);
    }
    const K last = r;
    out[n - 1] = tick_peaks(r, in[n - 1], s, p);
    add_step(r, step);
    state = s;
    peaks = p;
    k = r;
    return last;
}

/* A new set before every sample: sets[i] for sample i. */
template <class K>
SOS_INLINE void run_each(const K *sets, State &state, const float *in, float *out, long n, guard::Peaks &peaks) {
    State s = state;
    guard::Peaks p = peaks;
    for (long i = 0; i < n; i++) out[i] = tick_peaks(sets[i], in[i], s, p);
    state = s;
    peaks = p;
}

/* How the interpolated mode forms its per-sample step from the start and
 * end values of one coefficient over n samples (n > 1). */
typedef float (*StepRule)(float start, float end, long n);

/* (end − start) / (n − 1), in 32-bit floats */
inline float step_by_division(float start, float end, long n) { return (end - start) / (float)(n - 1); }

/* (end − start) · (1 / (n − 1)), the reciprocal in double precision */
inline float step_by_reciprocal(float start, float end, long n) {
    return (float)((end - start) * (1.0 / (double)(n - 1)));
}

template <class K>
SOS_INLINE K steps_of(const K &start, const K &end, long n, StepRule rule) {
    K step{}; /* the recurrence's members only: a whole copy of start would wait for its stores */
    step.a0 = rule(start.a0, end.a0, n);
    if constexpr (HasA1<K>) step.a1 = rule(start.a1, end.a1, n);
    step.a2 = rule(start.a2, end.a2, n);
    step.b1 = rule(start.b1, end.b1, n);
    step.b2 = rule(start.b2, end.b2, n);
    return step;
}

/* The sets of a ramp sample by sample, as run_ramp forms them from the
 * vector's first set `start`, for the slow paths: at(i) is the set of the
 * vector's sample from + i, asked in order from 0 (an earlier index starts
 * again). Made at every chunk, it keeps only references and the poles of
 * the chunk's first set, which the tests of a change read. */
template <class K>
struct RampAt {
    const K &start, &step;
    long from;
    float b1, b2; /* the denominator of at(0) */
    K r{};
    long next = -1;
    RampAt(const K &first_of_vector, const K &by, long first, const K &at0)
        : start(first_of_vector), step(by), from(first), b1(at0.b1), b2(at0.b2) {}
    const K &operator()(long i) {
        if (next < 0 || from + i < next) {
            r = start;
            next = 0;
        }
        for (; next < from + i; next++) add_step(r, step);
        return r;
    }
};

/* ---- the coefficient sets ---- */

/* The bilinear designs are stable only while the tangent's argument w lies
 * in (0, π/2). hold_open holds w ≤ 0 (NaN included) at `low` and w ≥ π/2
 * at `high`, and leaves every argument inside alone. */
inline double hold_open(double w, double low, double high) {
    if (!(w > 0.0)) return low;
    if (!(w < kPi / 2)) return high;
    return w;
}

/* Marks a set `near` where its poles crowd the unit circle, and `off`
 * where it strays from its design: it rounded unstable, or it is more than
 * 1 dB off where the design passes (keeps() false), or its parameters lie
 * outside the design's range (`held`): those run as the held design itself
 * in the exact form. Most sets are clear of all three at a glance. */
template <class K, class Keeps>
SOS_INLINE void mark(K *k, bool held, Keeps keeps) {
    k->near = held || !guard::clear(*k);
    k->off = held || (k->near && !(guard::stable(*k) && keeps()));
}

/* The tangent's argument w = π·fc/sr of a cutoff filter, held inside
 * (0, π/2) at the filter's edges. */
inline double cutoff_angle(float fc, float sr, double low, double high) {
    return hold_open((double)fc / (double)sr * kPi, low, high);
}

/* A cutoff filter's set: set(k, w) fills it from the held argument w;
 * keeps(set, w) tells whether it keeps its design. */
template <class K, class Set, class Keeps>
SOS_INLINE void cutoff_coeff(K *k, float fc, float sr, double low, double high, Set set, Keeps keeps) {
    const double w0 = (double)fc / (double)sr * kPi, w = hold_open(w0, low, high);
    set(k, w);
    mark(k, w != w0, [&] { return keeps(*k, w); });
}

/* The band filters. With wb = π·(f/Q)/sr, t = tan(wb) and the centre term
 * d = 2·cos(2π·f/sr), the bandpass and the band-reject filter share the
 * denominator 1 − d/(1 + t)·z⁻¹ + (1 − t)/(1 + t)·z⁻²: stable for t > 0 and
 * |d| < 2. A bandwidth at or below 0 Hz (NaN included) is held at
 * 2^-21·sr/π (1.5e-7·sr), one at or past sr/2 at 0.495·sr. A set so held,
 * or one whose centre lies outside 0 .. sr/2, runs in the exact form. */
const double kBandNarrow = 0x1p-21;
const double kBandWide = kPi * 0.495;

/* d = 2·cos(2π·f/sr) in double. A centre that is not finite has no
 * cosine: it counts as sr/4, d = 0. */
inline double centre_term(float f, float sr) {
    double d = 2.0 * std::cos(kTwoPi * (double)f / (double)sr);
    return d == d ? d : 0.0; /* a cosine is a number in [-1, 1] or NaN: the test of finiteness is the NaN's */
}

/* A band set for centre f and Q at sr: set(k, wb, d) fills it; keeps(set,
 * d) tells whether it keeps its design. */
template <class K, class Set, class Keeps>
SOS_INLINE void band_coeff(K *k, float f, float q, float sr, Set set, Keeps keeps) {
    const double wb0 = (double)f / (double)q / (double)sr * kPi, wb = hold_open(wb0, kBandNarrow, kBandWide);
    const double d = centre_term(f, sr), fr = (double)f / (double)sr;
    set(k, wb, d);
    mark(k, wb != wb0 || !(fr > 0.0 && fr < 0.5), [&] { return keeps(*k, d); });
}

/* The exact form: a design's coefficients in double precision, without
 * the 32-bit roundings of its set (a1 = 0 for a set without one). */
struct Exact {
    double a0, a1, a2, b1, b2;
    guard::Svf svf; /* the same design's state-variable section, made from its parameters */
};

/* The exact set of a filter's coefficient routine run on doubles. */
template <class KD>
inline Exact exact_of(const KD &k, const guard::Svf &svf) {
    return Exact{k.a0, a1_of(k), k.a2, k.b1, k.b2, svf};
}

/* The designs' state-variable sections, made from the tangent's argument
 * w (cutoffs) or the band's terms: read off the direct form's weights
 * instead, the lowest cutoffs' would lose their poles to cancellation
 * (1 + b1 + b2 = 4·a0 below 1e-88 for a cutoff of 1e-40 Hz). */
const double kSqrt2 = 1.4142135623730951;

inline guard::Svf lowpass_svf(double w) { return guard::svf_with(std::tan(w), kSqrt2, 0.0, 0.0, 1.0); }

inline guard::Svf highpass_svf(double w) { return guard::svf_with(std::tan(w), kSqrt2, 1.0, -kSqrt2, -1.0); }

/* The terms of an exact band set, wb and the centre term d. A centre at
 * or below 0 Hz (or NaN) acts as 1e-4·sr, one above 0.495·sr as 0.495·sr:
 * at sr/2 a pole sits on the unit circle whatever the width, and just
 * below it the response there would take minutes to settle. The
 * bandwidth f/Q follows the centre so held; a Q at or below 0 (or NaN)
 * gives the widest band, where a Q falling to 0 ends up too. */
struct BandTerms {
    double wb, d, fr; /* fr: the held centre over sr */
};

inline BandTerms exact_band_terms(float f, float q, float sr) {
    double fr = (double)f / (double)sr;
    if (!(fr > 0.0)) fr = 1e-4;
    if (fr > 0.495) fr = 0.495;
    const double wb = q > 0.0 ? hold_open(fr / (double)q * kPi, kBandNarrow, kBandWide) : kBandWide;
    return BandTerms{wb, 2.0 * std::cos(kTwoPi * fr), fr};
}

/* k = 2·tan(wb)/sin(2π·fr): the band filters' designs at g = tan(π·fr). */
inline double band_damping(const BandTerms &t) { return 2.0 * std::tan(t.wb) / std::sin(kTwoPi * t.fr); }

inline guard::Svf bandpass_svf(const BandTerms &t) {
    const double k = band_damping(t);
    return guard::svf_with(std::tan(kPi * t.fr), k, 0.0, k, 0.0);
}

inline guard::Svf bandreject_svf(const BandTerms &t) {
    const double k = band_damping(t);
    return guard::svf_with(std::tan(kPi * t.fr), k, 1.0, -k, 0.0);
}

/* What the filters' set routines write, in double: an exact set (a set
 * without an a1 leaves it at 0). */
struct ExactSet {
    double c, d, a0, a1 = 0.0, a2, b1, b2;
};

/* The exact set of a cutoff filter: its set routine on the held argument
 * w, with the design's section svf(w). */
template <class Set>
inline Exact cutoff_exact(float fc, float sr, double low, double high, Set set, guard::Svf (*svf)(double)) {
    ExactSet k;
    const double w = cutoff_angle(fc, sr, low, high);
    set(&k, w);
    return exact_of(k, svf(w));
}

/* The exact set of a band filter: its set routine on the held terms
 * (exact_band_terms), with the design's section svf(terms). */
template <class Set>
inline Exact band_exact(float f, float q, float sr, Set set, guard::Svf (*svf)(const BandTerms &)) {
    ExactSet k;
    const BandTerms t = exact_band_terms(f, q, sr);
    set(&k, t.wb, t.d);
    return exact_of(k, svf(t));
}

/* ---- the set cache ---- */

/* The bits of a set's inputs: a set is made again only when one of them
 * changes (a NaN keeps its own bits, so it is made once too). */
struct Key {
    uint32_t f, q, sr;
    bool valid;
};

SOS_INLINE Key key_of(float f, float q, float sr) { return Key{bits_of(f), bits_of(q), bits_of(sr), true}; }

SOS_INLINE bool same_key(const Key &k, float f, float q, float sr) {
    return k.valid && k.f == bits_of(f) && k.q == bits_of(q) && k.sr == bits_of(sr);
}

/* The trailing member of a filter's record (see the record contract). */
template <class K>
struct Core {
    Key key;               /* inputs of `set` */
    Key exact_key;         /* inputs of `exact_set` */
    Exact exact_set;       /* the last exact set made */
    K set;                 /* the last set made (its recurrence coefficients: copy_coeffs) */
    K made;                /* the set the state x1 .. y2 was last run on */
    StateOf<double> exact; /* the exact form's state, while it runs */
    guard::Watch watch;    /* the safety measures' own */
    double ic[2];          /* the shadow's state-variable states (watch.shadow) */
    double shadow_y1;      /* the shadow's last output */
    bool precise;          /* the exact form ran the last chunk */
};

template <class K>
inline void core_init(Core<K> *c) {
    std::memset((void *)c, 0, sizeof *c);
    c->key.valid = false;
}

/* After "clear": the state is silence, and so is the input's level. */
template <class K>
inline void core_clear(Core<K> *c) {
    std::memset((void *)&c->watch, 0, sizeof c->watch);
    c->ic[0] = c->ic[1] = 0.0;
    c->precise = false;
}

/* The set for f, q made afresh, in a local: it is then read from registers. */
template <class K, class R, class Coeff>
SOS_INLINE K make_set(R *x, Coeff coeff, float f, float q) {
    K k;
    coeff(x, &k, f, q);
    return k;
}

/* The set for f, q at the record's rate, made again only when those bits
 * change. */
template <class K, class R, class Coeff>
SOS_INLINE K set_for(R *x, Coeff coeff, float f, float q) {
    Core<K> &c = x->core;
    if (same_key(c.key, f, q, x->sr)) return c.set;
    const K k = make_set<K>(x, coeff, f, q);
    c.set = k;
    c.key = key_of(f, q, x->sr);
    return k;
}

/* Whether set k runs in the exact form: where it strays from its design,
 * and, once the exact form runs, for as long as the poles crowd the unit
 * circle, so that the forms do not trade the state back and forth there. */
template <class K>
SOS_INLINE bool exact_for(const Core<K> &c, const K &k) {
    return k.off || (c.precise && k.near);
}

/* The exact set for f, q at the record's rate (exact(x, f, q)), made again
 * only when those bits change: a low setting that holds costs no tangent
 * per vector or per sample. */
template <class R, class ExactOf>
inline Exact exact_for_key(R *x, ExactOf exact, float f, float q) {
    auto &c = x->core;
    if (!same_key(c.exact_key, f, q, x->sr)) {
        c.exact_set = exact(x, f, q);
        c.exact_key = key_of(f, q, x->sr);
    }
    return c.exact_set;
}

/* The sets of m parameter samples from index `from` into sets (the first
 * parameter from pf, else f; the second from qf, else q): each made only
 * where its bits differ from the sample before (the first is compared
 * with the cache's key), and written in place; the cache then holds the
 * last. Returns whether any of them runs in the exact form (exact_for). */
template <class K, class R, class Coeff>
SOS_INLINE bool sets_for(R *x, Coeff coeff, const float *pf, const float *qf, float f, float q, long from, long m,
                         K *sets) {
    Core<K> &c = x->core;
    const uint32_t sr = bits_of(x->sr); /* the rate, checked once for the chunk */
    bool valid = c.key.valid && c.key.sr == sr;
    uint32_t kf = c.key.f, kq = c.key.q;
    bool exact = false; /* a copy of the set before adds nothing to it */
    for (long i = 0; i < m; i++) {
        const float fi = pf ? pf[from + i] : f, qi = qf ? qf[from + i] : q;
        const uint32_t bf = bits_of(fi), bq = bits_of(qi);
        if (valid && bf == kf && bq == kq) {
            copy_coeffs(sets[i], i > 0 ? sets[i - 1] : c.set);
            if (i == 0) exact = exact_for(c, c.set);
        } else {
            coeff(x, &sets[i], fi, qi);
            exact = exact | exact_for(c, sets[i]);
            kf = bf;
            kq = bq;
            valid = true;
        }
    }
    c.key = Key{kf, kq, sr, valid};
    copy_coeffs(c.set, sets[m - 1]);
    return exact;
}

/* Whether the parameter samples of index i have the bits of `key` (a key
 * already checked against the rate). */
SOS_INLINE bool holds_key(const Key &key, const float *pf, const float *qf, float f, float q, long i) {
    return key.valid && key.f == bits_of(pf ? pf[i] : f) && key.q == bits_of(qf ? qf[i] : q);
}

/* ---- the safety measures (sosguard.h) ---- */

template <class K>
inline guard::Svf svf_of_set(const K &k) {
    return guard::svf_of(k.a0, a1_of(k), k.a2, k.b1, k.b2);
}

inline guard::Svf svf_of_set(const Exact &e) { return e.svf; }

/* The state-variable section of sample i for the safety measures: the
 * sets' own (at.svf) where they move as the well-behaved filter's do, else
 * that of the set at(i). */
template <class At>
SOS_INLINE guard::Svf svf_at(At &at, long i) {
    if constexpr (requires { at.svf(i); })
        return at.svf(i);
    else
        return svf_of_set(at(i));
}

/* An interpolated vector's sections for the safety measures: the
 * well-behaved sections between those of its ends' exact sets
 * (svf_between), sample i of n. The shadow makes the ends when it runs. */
inline guard::Svf svf_along(const guard::Svf &f0, const guard::Svf &f1, long i, long n) {
    return guard::svf_between(f0, f1, n > 1 ? (double)i / (double)(n - 1) : 0.0);
}

/* What the shadow reads besides the sets: nothing (NoEnds), each set's
 * exact set where its poles crowd the unit circle and its 32-bit roundings
 * move it (NearExact), or an interpolated vector's ends (SvfEnds). */
struct NoEnds {};

template <class ExactAt>
struct NearExact {
    ExactAt &exact_at; /* the exact set of sample i */
};

/* The state-variable states that continue the direct form's state s, last
 * run on the set `made`, without a step. */
template <class K, class T>
inline void svf_continue(const K &made, const StateOf<T> &s, double ic[2]) {
    double f0, f1;
    guard::free_response(a1_of(made), made.a2, made.b1, made.b2, s.x1, s.x2, s.y1, s.y2, &f0, &f1);
    guard::svf_state(svf_of_set(made), f0, f1, ic);
}

/* A chunk whose state ended not finite: it is run again from s0, sample by
 * sample, as it ran up to the first sample whose output is not finite.
 * There an input that is not finite counts as silence; an output that
 * still is not finite (a value past the float range) goes out as 0 and
 * the section starts again from silence. */
template <class K, class T, class At>
__attribute__((noinline, cold)) StateOf<T> mend_non_finite(StateOf<T> s0, At at, const float *in, float *out,
                                                           long m) {
    StateOf<T> t = s0;
    for (long i = 0; i < m; i++) {
        const K &k = at(i);
        const StateOf<T> before = t;
        float y = (float)tick(k, (T)in[i], t);
        if (!std::isfinite(y)) {
            t = before;
            y = (float)tick(k, (T)guard::finite_or_zero(in[i]), t);
            if (!std::isfinite(y)) {
                t = StateOf<T>{0, 0, 0, 0};
                y = 0.0f;
            }
        }
        out[i] = y;
    }
    return t;
}

inline float finite_peak(const float *in, long m) {
    float p = 0.0f;
    for (long i = 0; i < m; i++) {
        const float a = std::fabs(guard::finite_or_zero(in[i]));
        p = a > p ? a : p;
    }
    return p;
}

/* A loud chunk after a change: the shadow runs it again through the
 * state-variable form of the same sets (at(i) for sample i), from where it
 * stands, or from the direct form's state s0 on `made` when it starts now;
 * a runaway chunk takes the shadow's output, and the direct form goes on
 * from the shadow's last inputs and outputs. Returns the direct form's
 * state after the chunk: s, or that one. The states go by value, so that
 * the direct form's state stays in registers on the way here. */
template <class K, class KS, class T, class At, class Ends>
__attribute__((noinline, cold)) StateOf<T> shadow_chunk(Core<K> &c, const KS &made, StateOf<T> s0, StateOf<T> s,
                                                        At at, bool fixed, bool slow, float sr, const float *in,
                                                        float *out, long m, float out_peak, float level,
                                                        const Ends *ends, long j) {
    if (!c.watch.shadow) {
        /* the state read through the set it was run on: through the new one
         * it would only replay the direct form's own transient */
        svf_continue(made, s0, c.ic);
        c.watch.shadow = true;
        c.shadow_y1 = s0.y1;
    }
    float buf[guard::kMaxChunk];
    double y1 = c.shadow_y1, y2 = 0.0;
    float peak = 0.0f;
    constexpr bool ramp = requires { ends->n; };
    guard::Svf e0{}, e1{}; /* an interpolated vector's end sections, made once a chunk */
    if constexpr (ramp) {
        e0 = svf_of_set(ends->exact_at(0));
        e1 = svf_of_set(ends->exact_at(ends->n - 1));
    }
    auto section = [&](long i) {
        if constexpr (ramp) {
            return svf_along(e0, e1, j + i, ends->n);
        } else if constexpr (std::is_same_v<Ends, NoEnds>) {
            return svf_at(at, i);
        } else {
            const auto &k = at(i);
            return k.near ? svf_of_set(ends->exact_at(j + i)) : svf_of_set(k);
        }
    };
    guard::Svf f = section(0);
    for (long i = 0; i < m; i++) {
        if (!fixed && i > 0) f = section(i);
        const double y = guard::svf_step(f, (double)in[i], c.ic);
        buf[i] = (float)y;
        y2 = y1, y1 = y;
        const float a = std::fabs(buf[i]); /* a NaN counts as past the float range */
        peak = a > peak ? a : std::isnan(a) ? INFINITY
                                            : peak;
    }
    c.shadow_y1 = y1;
    if (!(peak <= 3.4028235e38f)) { /* past the float range: the shadow starts again when it is needed */
        c.watch.shadow = false;
        return s;
    }
    if (guard::shadow_verdict(c.watch, out_peak, peak, m, sr, level, slow)) {
        std::memcpy(out, buf, (size_t)m * sizeof(float));
        return StateOf<T>{(T)in[m - 1], m > 1 ? (T)in[m - 2] : s0.x1, (T)y1, (T)y2};
    }
    return s;
}

/* After a chunk of m samples that the direct form ran from s0 (on the set
 * `made`) to s, with the sets at(i) and the last set `last`; `changed`
 * when the chunk's sets are not all `made`, `fixed` when they are all one.
 * Where the parameters hold this is a few compares. */
template <class K, class KS, class T, class At, class Ends = NoEnds>
SOS_INLINE void police(Core<K> &c, KS &made, float sr, const StateOf<T> &s0, StateOf<T> &s, At at, const KS &last,
                       bool changed, bool fixed, const float *in, float *out, long m, const guard::Peaks &p,
                       const Ends *ends = nullptr, long j = 0) {
    const float out_peak = guard::peak_value(p.out);
    uint32_t level; /* its bits */
    /* every output finite: the bits of a larger |output| stand for inf or
     * NaN (compared as bits, the test waits on no floating-point
     * operation after the chunk: see guard::warm_bits) */
    const bool finite = p.out <= 0x7f7fffffu;
    const bool slow = guard::slow_poles(last.b2, sr);
    /* a state of silence has nothing a change could pump */
    auto quiet = [&] { return s0.x1 == 0 && s0.x2 == 0 && s0.y1 == 0 && s0.y2 == 0; };
    auto jumps = [&] {
        if constexpr (requires { at.b1; })
            return guard::big_jump(at.b1, at.b2, made.b1, made.b2);
        else
            return guard::big_jump(at(0).b1, at(0).b2, made.b1, made.b2);
    };
    const bool risky = changed && (slow || jumps()) && !quiet();
    switch (guard::after_chunk(c.watch, sr, finite, p.in, p.out, changed, risky, m, &level)) {
    case guard::Next::keep: break;
    case guard::Next::mend:
        s = mend_non_finite<KS>(s0, at, in, out, m);
        guard::after_other(c.watch, finite_peak(in, m), m, sr);
        break;
    case guard::Next::shadow:
        s = shadow_chunk(c, made, s0, s, at, fixed, slow, sr, in, out, m, out_peak, guard::peak_value(level), ends, j);
        break;
    }
    copy_coeffs(made, last);
}

/* The exact form, for sets whose 32-bit roundings stray from their design:
 * the design itself, the exact set realised in the state-variable form in
 * double precision (the shadow's form, whose energy cannot grow while the
 * set moves: a direct form swept through poles crowding z = 1 can). Its
 * integrator states are the shadow's (ic), read from the direct form's
 * state when it takes over; the direct form's state follows its last
 * inputs and outputs, so either form goes on from the other without a
 * step. An input that is not finite counts as silence. Every input sample
 * is read before the output of its index is written. */
template <class At>
SOS_INLINE void run_exact_loop(At at, bool fixed, double ic[2], StateOf<double> &state, const float *in, float *out,
                               long m, guard::Peaks &p) {
    StateOf<double> t = state;
    guard::Svf f = svf_at(at, 0);
    for (long i = 0; i < m; i++) {
        if (!fixed && i > 0) f = svf_at(at, i);
        const float x = guard::finite_or_zero(in[i]);
        double y = guard::svf_step(f, (double)x, ic);
        if (!(std::fabs(y) <= 3.4028235e38)) { /* past the float range: from silence */
            ic[0] = ic[1] = 0.0;
            y = 0.0;
        }
        t = StateOf<double>{(double)x, t.x1, y, t.y1};
        out[i] = (float)y;
        p.in = guard::peak_of(p.in, x);
        p.out = guard::peak_of(p.out, out[i]);
    }
    state = t;
}

template <class K, class At>
__attribute__((noinline, cold)) void run_exact(Core<K> &c, float sr, State &s, At at, bool fixed, const float *in,
                                               float *out, long m) {
    if (!c.precise) {
        /* a shadow that runs already holds the well-behaved states */
        if (!c.watch.shadow) svf_continue(c.made, s, c.ic);
        c.exact = StateOf<double>{s.x1, s.x2, s.y1, s.y2};
    }
    c.precise = true;
    guard::Peaks p{0, 0};
    run_exact_loop(at, fixed, c.ic, c.exact, in, out, m, p);
    guard::after_exact(c.watch, guard::peak_value(p.in), guard::peak_value(p.out), m, sr);
    c.shadow_y1 = c.exact.y1;
    s = State{(float)c.exact.x1, (float)c.exact.x2, (float)c.exact.y1, (float)c.exact.y2};
}

/* ---- the drivers ---- */

const long kChunk = guard::kMaxChunk;

/* The 32-bit form takes over from the exact form: the exact form's states
 * run on as the shadow, so that the watch after the handover has the
 * well-behaved filter to measure against. */
template <class K>
SOS_INLINE void hand_back(Core<K> &c) {
    if (c.precise) [[unlikely]] {
        c.watch.shadow = true;
        c.precise = false;
    }
}

template <class R>
inline State load(const R *x) { return State{x->x1, x->x2, x->y1, x->y2}; }

template <class R>
inline void store(R *x, const State &s) {
    x->x1 = s.x1;
    x->x2 = s.x2;
    x->y1 = s.y1;
    x->y2 = s.y2;
}

/* A chunk's body is inlined into its driver: called, it would take the
 * set and the state through memory. */
#define SOS_BODY __attribute__((always_inline))

/* f(b) with b a constant on each path: inlined, whatever work the other
 * value needs folds away (the tests of a change, in police, for a chunk
 * that changes nothing). */
template <class F>
SOS_INLINE void split_on(bool b, F f) {
    if (b)
        f(true);
    else
        f(false);
}

/* The states a and b have the same bits. */
SOS_INLINE bool same_state(const State &a, const State &b) {
    return bits_of(a.x1) == bits_of(b.x1) && bits_of(a.x2) == bits_of(b.x2) && bits_of(a.y1) == bits_of(b.y1) &&
           bits_of(a.y2) == bits_of(b.y2);
}

/* f(t) on a copy t of the state s, which takes t's value where f changed
 * it. The slow paths f may take have the state's address; taken from s, it
 * would keep the recurrence's state in memory, read back in wider words
 * than it was written: a wait for the stores on the recurrence's own chain
 * at every chunk. */
template <class F>
SOS_INLINE void on_copy(State &s, F f) {
    State t = s;
    f(t);
    if (!same_state(t, s)) [[unlikely]]
        s = t;
}

/* body(j, in, out, m, state) for each chunk of m samples from index j.
 * Where out shares memory with an input, each chunk is written beside it
 * first, so that the slow paths can read the chunk's inputs again. */
template <class R, class Body>
SOS_INLINE void each_chunk(R *x, const float *in, float *out, long n, bool aliased, Body body) {
    State s = load(x);
    for (long j = 0; j < n; j += kChunk) {
        const long m = n - j < kChunk ? n - j : kChunk;
        float buf[kChunk];
        float *o = aliased ? buf : out + j;
        body(j, in + j, o, m, s);
        if (aliased) std::memcpy(out + j, buf, (size_t)m * sizeof(float));
    }
    store(x, s);
}

/* One set k for the whole vector; exact0() gives its exact set, for a set
 * that strays from its design. */
template <class K, class R, class Exact0>
SOS_INLINE void run_per_vector(R *x, const K &k, Exact0 exact0, const float *in, float *out, long n, bool aliased) {
    Core<K> &c = x->core;
    if (exact_for(c, k)) [[unlikely]] {
        const Exact e = exact0();
        each_chunk(x, in, out, n, aliased, [&](long, const float *i0, float *o, long m, State &s) {
            run_exact(
                c, x->sr, s, [&e](long) { return e; }, true, i0, o, m);
        });
        copy_coeffs(c.made, k);
        return;
    }
    const bool changed = !same_coeffs(k, c.made) || c.precise;
    hand_back(c);
    auto exact_of_vector = [&](long) { return exact0(); };
    const NearExact<decltype(exact_of_vector)> ends{exact_of_vector};
    each_chunk(x, in, out, n, aliased, [&](long j, const float *i0, float *o, long m, State &s) SOS_BODY {
        const State s0 = s;
        guard::Peaks p{0, 0};
        run_fixed(k, s, i0, o, m, p);
        split_on(changed && j == 0, [&](bool changes) SOS_BODY {
            police(
                c, c.made, x->sr, s0, s, [&k](long) -> const K & { return k; }, k, changes, true, i0, o, m, p,
                &ends, j);
        });
    });
}

/* An interpolated vector's ends for the shadow (see NoEnds). */
template <class ExactAt>
struct SvfEnds {
    ExactAt &exact_at; /* the exact set of sample i */
    long n;            /* the vector's length */
};

/* The exact form's sections across an interpolated vector: the design's,
 * between those of its ends. */
struct ExactBetween {
    guard::Svf f0, f1;
    long j, n;
    guard::Svf svf(long i) const { return svf_along(f0, f1, j + i, n); }
};

/* The set interpolated from `start` to `end` across the vector, each
 * coefficient by its step (rule); exact_at(0) and exact_at(n − 1) give the
 * exact sets of the ends, for sets that stray from their design. `moving`
 * when the parameters change within the vector. */
template <class K, class R, class ExactAt>
SOS_INLINE void run_interpolated(R *x, const K &start, const K &end, bool moving, StepRule rule, ExactAt exact_at,
                                 const float *in, float *out, long n, bool aliased) {
    Core<K> &c = x->core;
    if (exact_for(c, start) || exact_for(c, end)) [[unlikely]] {
        /* the exact sets interpolated in double as the sets are */
        const guard::Svf f0 = svf_of_set(exact_at(0)), f1 = svf_of_set(exact_at(n - 1));
        each_chunk(x, in, out, n, aliased, [&](long j, const float *i0, float *o, long m, State &s) {
            run_exact(c, x->sr, s, ExactBetween{f0, f1, j, n}, !moving, i0, o, m);
        });
        copy_coeffs(c.made, end);
        return;
    }
    const K step = steps_of(start, end, n, rule);
    const bool changed = moving || !same_coeffs(start, c.made) || c.precise;
    const SvfEnds<ExactAt> ends{exact_at, n};
    hand_back(c);
    K k = start;
    each_chunk(x, in, out, n, aliased, [&](long j, const float *i0, float *o, long m, State &s) SOS_BODY {
        const State s0 = s;
        guard::Peaks p{0, 0};
        RampAt<K> at(start, step, j, k);
        const K last = run_ramp(k, step, s, i0, o, m, p);
        split_on(changed && (moving || j == 0), [&](bool changes) SOS_BODY {
            police(c, c.made, x->sr, s0, s, at, last, changes, !moving, i0, o, m, p, &ends, j);
        });
    });
}

/* A set per sample, from the parameter samples of its index (the first
 * parameter from pf, else f; the second from qf, else q). While they keep
 * the cache's bits the cached set runs, as a run of equal sets would. */
template <class K, class R, class Coeff, class ExactAt>
SOS_INLINE void run_per_sample(R *x, Coeff coeff, ExactAt exact_at, const float *pf, const float *qf, float f,
                               float q, const float *in, float *out, long n, bool aliased) {
    Core<K> &c = x->core;
    const NearExact<ExactAt> ends{exact_at};
    each_chunk(x, in, out, n, aliased, [&](long j, const float *i0, float *o, long m, State &s) SOS_BODY {
        Key key = c.key;
        key.valid = key.valid && key.sr == bits_of(x->sr);
        const K held = c.set;
        auto holds = [&](long i) { return holds_key(key, pf, qf, f, q, j + i); };
        if (exact_for(c, held) && holds(0)) [[unlikely]] {
            on_copy(s, [&](State &t) {
                run_exact(
                    c, x->sr, t, [&](long i) { return exact_at(j + i); }, false, i0, o, m);
            });
            sets_for(x, coeff, pf, qf, f, q, j + m - 1, 1, &c.made);
            return;
        }
        const bool was_exact = c.precise;
        hand_back(c);
        const State s0 = s;
        guard::Peaks p{0, 0};
        const long h = run_fixed_while(held, s, i0, o, m, p, holds);
        if (h == m) {
            split_on(was_exact || !same_coeffs(held, c.made), [&](bool changes) SOS_BODY {
                police(
                    c, c.made, x->sr, s0, s, [&](long) -> const K & { return held; }, held, changes, true, i0,
                    o, m, p, &ends, j);
            });
            return;
        }
        /* the rest's sets first, then the recurrence: the set routines (a
         * tangent each) then overlap instead of waiting on it */
        K sets[kChunk];
        if (!sets_for(x, coeff, pf, qf, f, q, j + h, m - h, sets)) [[likely]] {
            run_each(sets, s, i0 + h, o + h, m - h, p);
            police(
                c, c.made, x->sr, s0, s, [&](long i) -> const K & { return i < h ? held : sets[i - h]; },
                sets[m - h - 1], true, false, i0, o, m, p, &ends, j);
            return;
        }
        long e = 0; /* the 32-bit sets before the first that runs exact */
        while (e < m - h && !exact_for(c, sets[e])) e++;
        /* the samples before it stand as a chunk of their own, the rest runs exact */
        const long d = h + e;
        on_copy(s, [&](State &t) {
            if (d > 0) {
                run_each(sets, t, i0 + h, o + h, e, p);
                police(
                    c, c.made, x->sr, s0, t, [&](long i) -> const K & { return i < h ? held : sets[i - h]; },
                    e > 0 ? sets[e - 1] : held, was_exact || e > 0 || !same_coeffs(held, c.made), e == 0, i0, o, d,
                    p, &ends, j);
            }
            run_exact(
                c, x->sr, t, [&](long i) { return exact_at(j + d + i); }, false, i0 + d, o + d, m - d);
        });
        copy_coeffs(c.made, sets[m - h - 1]);
    });
}

/* Numbers: one set for the vector from the record's parameters f, q. */
template <class K, class R, class Coeff, class ExactSet>
SOS_INLINE void run_numbers(R *x, Coeff coeff, ExactSet exact, float f, float q, const float *in, float *out, long n) {
    if (n < 1) return;
    run_per_vector(
        x, set_for<K>(x, coeff, f, q), [&] { return exact_for_key(x, exact, f, q); }, in, out, n, in == out);
}

/* Parameter signals: the first parameter from pf and the second from qf
 * where given (not null), else the numbers f and q, in the record's mode:
 * 1 interpolated, 2 a set per sample, anything else the first sample's set
 * for the whole vector. Every parameter sample a set needs is read before
 * the output of its index is written. */
template <class K, class R, class Coeff, class ExactSet>
SOS_INLINE void run_signals(R *x, Coeff coeff, ExactSet exact, StepRule rule, float f, float q, const float *in,
                            const float *pf, const float *qf, float *out, long n) {
    if (n < 1) return;
    const bool aliased = out == in || out == pf || out == qf;
    auto f_at = [=](long i) { return pf ? pf[i] : f; };
    auto q_at = [=](long i) { return qf ? qf[i] : q; };
    auto exact_at = [&](long i) { return exact_for_key(x, exact, f_at(i), q_at(i)); };
    const short mode = x->quality;
    if (mode == 2) {
        run_per_sample<K>(x, coeff, exact_at, pf, qf, f, q, in, out, n, aliased);
    } else if (mode == 1 && n > 1) {
        /* A signal that holds over the vector takes its set through the
         * cache; one that moves has both ends made afresh, since its next
         * vector begins elsewhere and the cache would only cost stores. */
        Key key = key_of(f_at(0), q_at(0), x->sr);
        if (holds_key(key, pf, qf, f, q, n - 1)) {
            const K k = set_for<K>(x, coeff, f_at(0), q_at(0));
            run_interpolated(x, k, k, false, rule, exact_at, in, out, n, aliased);
        } else {
            const K start = make_set<K>(x, coeff, f_at(0), q_at(0));
            const K end = make_set<K>(x, coeff, f_at(n - 1), q_at(n - 1));
            run_interpolated(x, start, end, true, rule, exact_at, in, out, n, aliased);
        }
    } else {
        run_per_vector(
            x, set_for<K>(x, coeff, f_at(0), q_at(0)), [&] { return exact_at(0); }, in, out, n, aliased);
    }
}

} /* namespace sos */

#endif
