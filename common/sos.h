/* sos.h -- the second-order section shared by the second-order filters,
 * its coefficient sets, and the three ways its coefficients follow a
 * parameter signal.
 *
 * Direct form I, all in 32-bit floats:
 *   y = a0·x + a1·x1 + a2·x2 − b1·y1 − b2·y2, summed left to right,
 * then x2 = x1, x1 = x, y2 = y1, y1 = y. A coefficient set without an a1
 * member drops the x1 term from the sum (not a zero term: the sum keeps
 * its exact rounding).
 *
 * A filter hands in its own coefficient set type (members a0, a2, b1, b2
 * and optionally a1, plus whatever else its routine keeps) and a routine
 * coeff(x, set, f, q) that fills a set from the parameters (the cutoff
 * filters ignore q). The output is the recursion's wherever it
 * stays within the safety policy's bound (sosguard.h).
 *
 * The record contract. The drivers below read and write these members of
 * the filter's instance record R, by name:
 *   float x1, x2, y1, y2   the recurrence's state
 *   float sr               the sample rate the sets are made for
 *   short quality          the update mode of a parameter signal
 *   sos::Core<K> core      the policy's and the cache's own state, the last
 *                          member, after the class's own, so that those
 *                          keep their order and offsets
 * and call sos::core_init(&x->core) once, when the record is made.
 */
#ifndef KV_COMMON_SOS_H
#define KV_COMMON_SOS_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "sosguard.h"

namespace sos {

/* The section and its drivers are inlined into each perform routine, so
 * that the coefficient routine, known there, is called directly and
 * inlined too. */
#define SOS_INLINE inline __attribute__((always_inline))

struct State {
    float x1, x2, y1, y2;
};

template <class K>
concept HasA1 = requires(K k) { k.a1; };

template <class K>
inline float a1_of(const K &k) {
    if constexpr (HasA1<K>)
        return k.a1;
    else
        return 0.0f;
}

template <class K>
SOS_INLINE float tick(const K &k, float x, State &s, guard::Peaks &p) {
    float y;
    if constexpr (HasA1<K>)
        y = k.a0 * x + k.a1 * s.x1 + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    else
        y = k.a0 * x + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    p.in = guard::peak_of(p.in, x);
    p.out = guard::peak_of(p.out, y);
    return y;
}

/* One set for n samples. in and out may be the same memory. The set, the
 * state and the peaks are copied to locals first: out might alias wherever
 * they are kept. */
template <class K>
SOS_INLINE void run_fixed(const K &set, State &state, const float *in, float *out, long n, guard::Peaks &peaks) {
    const K k = set;
    State s = state;
    guard::Peaks p = peaks;
    for (long i = 0; i < n; i++) out[i] = tick(k, in[i], s, p);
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
    for (; i < n && holds(i); i++) out[i] = tick(k, in[i], s, p);
    state = s;
    peaks = p;
    return i;
}

/* Copies the recurrence's coefficients, the members the drivers and the
 * recovery read, one by one. A set is often just written as floats, and a
 * copy of the whole set in 16-byte moves would wait for those stores. */
template <class K>
SOS_INLINE void copy_coeffs(K &to, const K &from) {
    to.a0 = from.a0;
    if constexpr (HasA1<K>) to.a1 = from.a1;
    to.a2 = from.a2;
    to.b1 = from.b1;
    to.b2 = from.b2;
}

inline uint32_t coeff_bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

/* The recurrence's coefficients of a and b have the same bits. */
template <class K>
SOS_INLINE bool same_coeffs(const K &a, const K &b) {
    bool same = coeff_bits(a.a0) == coeff_bits(b.a0) && coeff_bits(a.a2) == coeff_bits(b.a2) &&
                coeff_bits(a.b1) == coeff_bits(b.b1) && coeff_bits(a.b2) == coeff_bits(b.b2);
    if constexpr (HasA1<K>) same = same && coeff_bits(a.a1) == coeff_bits(b.a1);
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
        out[i] = tick(r, in[i], s, p);
        add_step(r, step);
    }
    const K last = r;
    out[n - 1] = tick(r, in[n - 1], s, p);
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
    for (long i = 0; i < n; i++) out[i] = tick(sets[i], in[i], s, p);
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

/* A cutoff filter's set for fc at sr: set(k, w) fills it from the
 * tangent's argument w = π·fc/sr, held inside (0, π/2) at open_low and
 * high; a set that rounds unstable, or that loses its design where its
 * poles crowd z = ±1 (keeps(set, w) false), takes the set of the nearer
 * edge, low or high (hold_cutoff_design). */
/* The slow paths take and return their sets by value (the design checks,
 * keeps(set, ...), too): the set being made then never has its address
 * taken, and stays in registers on the common path, where a whole copy of
 * it in memory would wait on the stores of its members. */
template <class K, class Set>
__attribute__((noinline, cold)) K hold_cutoff_design(double w, double low, double high, Set set) {
    K k;
    set(&k, w < kPi / 4 ? low : high);
    return k;
}

template <class K, class Set, class Keeps>
SOS_INLINE void cutoff_coeff(K *k, float fc, float sr, double open_low, double low, double high, Set set,
                             Keeps keeps) {
    const double w = hold_open((double)fc / (double)sr * kPi, open_low, high);
    set(k, w);
    if (!guard::usable(*k, [&] { return keeps(*k, w); })) [[unlikely]]
        *k = hold_cutoff_design<K>(w, low, high, set);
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
inline void hold_band(double &wb, double &d, double margin = kPoleMargin) {
    if (wb < kBandNarrow) wb = kBandNarrow;
    if (wb > kBandWide) wb = kBandWide;
    double lim = 2.0 - margin * (1.0 + std::tan(wb));
    if (d > lim) d = lim;
    if (d < -lim) d = -lim;
}

/* A band set that rounds unstable or loses its design (guard::crowded):
 * remade from the values hold_band gives, with a margin made 4 times wider
 * until the set keeps its design (keeps(set, d)), or 2^-6 is reached. */
template <class K, class Set, class Keeps>
__attribute__((noinline, cold)) K hold_band_design(double wb, float d_set, Set set, Keeps keeps) {
    K k;
    k.d = d_set; /* each try holds the centre term of the set before it */
    for (double margin = kPoleMargin; margin <= 0x1p-6; margin *= 4.0) {
        double w = wb, d = k.d;
        hold_band(w, d, margin);
        set(&k, w, d);
        if (guard::usable(k, [&] { return keeps(k, d); })) break;
    }
    return k;
}

/* A band set for centre f and Q at sr: set(k, wb, d) fills it from the
 * bandwidth angle wb = π·(f/Q)/sr and the centre term d, with wb held
 * inside (0, π/2); a set that rounds unstable, or that loses its design
 * where its poles crowd z = ±1 (keeps(set, d) false), is made again from
 * held values (hold_band_design). */
template <class K, class Set, class Keeps>
SOS_INLINE void band_coeff(K *k, float f, float q, float sr, Set set, Keeps keeps) {
    double wb = hold_open((double)f / (double)q / (double)sr * kPi, kBandNarrow, kBandWide);
    const double d0 = centre_term(f, sr);
    set(k, wb, d0);
    if (!guard::usable(*k, [&] { return keeps(*k, d0); })) [[unlikely]]
        *k = hold_band_design<K>(wb, k->d, set, keeps);
}

/* ---- the cache, the policy's state, the drivers ---- */

/* The bits of a set's inputs: a set is made again only when one of them
 * changes (a NaN keeps its own bits, so it is made once too). */
struct Key {
    uint32_t f, q, sr;
    bool valid;
};

inline uint32_t bits_of(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

/* The key of the parameters f, q at the rate sr. */
SOS_INLINE Key key_of(float f, float q, float sr) { return Key{bits_of(f), bits_of(q), bits_of(sr), true}; }

SOS_INLINE bool same_key(const Key &k, float f, float q, float sr) {
    return k.valid && k.f == bits_of(f) && k.q == bits_of(q) && k.sr == bits_of(sr);
}

/* The trailing member of a filter's record (see the record contract). */
template <class K>
struct Core {
    Key key;        /* inputs of `set` */
    K set;          /* the last set made (its recurrence coefficients: copy_coeffs) */
    K made;         /* the set the state x1 .. y2 was last run on */
    float level;    /* the input's recent level (sosguard.h) */
    float decay;    /* the level's decay over decay_n samples of made */
    float decay_b1; /* the b1, b2 decay was found for */
    float decay_b2;
    long decay_n;
    long watch; /* samples left to measure after the last change of set */
};

template <class K>
inline void core_init(Core<K> *c) {
    std::memset((void *)c, 0, sizeof *c);
    c->key.valid = false;
    c->decay_n = -1;
}

/* After "clear": the state is silence, and so is the level. */
template <class K>
inline void core_clear(Core<K> *c) {
    c->level = 0.0f;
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

/* The sets of m parameter samples from index `from` into sets (the first
 * parameter from pf, else f; the second from qf, else q): each made only
 * where its bits differ from the sample before (the first is compared
 * with the cache's key), and written in place; the cache then holds the
 * last. */
template <class K, class R, class Coeff>
SOS_INLINE void sets_for(R *x, Coeff coeff, const float *pf, const float *qf, float f, float q, long from, long m,
                         K *sets) {
    Core<K> &c = x->core;
    const uint32_t sr = bits_of(x->sr); /* the rate, checked once for the chunk */
    bool valid = c.key.valid && c.key.sr == sr;
    uint32_t kf = c.key.f, kq = c.key.q;
    for (long i = 0; i < m; i++) {
        const float fi = pf ? pf[from + i] : f, qi = qf ? qf[from + i] : q;
        const uint32_t bf = bits_of(fi), bq = bits_of(qi);
        if (valid && bf == kf && bq == kq) {
            copy_coeffs(sets[i], i > 0 ? sets[i - 1] : c.set);
        } else {
            coeff(x, &sets[i], fi, qi);
            kf = bf;
            kq = bq;
            valid = true;
        }
    }
    c.key = Key{kf, kq, sr, valid};
    copy_coeffs(c.set, sets[m - 1]);
}

/* Whether the parameter samples of index i have the bits of `key` (a key
 * already checked against the rate). */
SOS_INLINE bool holds_key(const Key &key, const float *pf, const float *qf, float f, float q, long i) {
    return key.valid && key.f == bits_of(pf ? pf[i] : f) && key.q == bits_of(qf ? qf[i] : q);
}

template <class K>
SOS_INLINE float decay_over(Core<K> &c, const K &k, long n) {
    if (n != c.decay_n || bits_of(k.b1) != bits_of(c.decay_b1) || bits_of(k.b2) != bits_of(c.decay_b2)) {
        c.decay = guard::guard_decay(guard::pole_radius(k.b1, k.b2), n);
        c.decay_b1 = k.b1;
        c.decay_b2 = k.b2;
        c.decay_n = n;
    }
    return c.decay;
}

/* The policy's recovery (sosguard.h) for n samples that tripped: run again
 * from the state s0, which the set `made` left, through the state-variable
 * filter of each sample's set next(i), in order; the section's state is
 * then the last inputs and outputs. */
template <class K>
inline guard::Svf svf_of_set(const K &k) {
    return guard::svf_of(k.a0, a1_of(k), k.a2, k.b1, k.b2);
}

template <class K, class Next>
__attribute__((noinline, cold)) void recover(const K &made, const State &s0, Next next, const float *in, float *out, long n, State &s) {
    double f0, f1, ic[2];
    guard::free_response(a1_of(made), made.a2, made.b1, made.b2, s0.x1, s0.x2, s0.y1, s0.y2, &f0, &f1);
    guard::svf_state(svf_of_set(made), f0, f1, ic);
    for (long i = 0; i < n; i++) out[i] = (float)guard::svf_step(svf_of_set(next(i)), (double)in[i], ic);
    s.x1 = in[n - 1];
    s.x2 = n > 1 ? in[n - 2] : s0.x1;
    s.y1 = out[n - 1];
    s.y2 = n > 1 ? out[n - 2] : s0.y1;
}

inline bool finite_state(const State &s) {
    return std::isfinite(s.x1) && std::isfinite(s.x2) && std::isfinite(s.y1) && std::isfinite(s.y2);
}

/* The policy's slow path, for a chunk whose output passed the bound: run
 * again (recover), whose state-variable filter cannot gain energy from the
 * set changes; what still passes is held to the bound. */
template <class K, class Next>
__attribute__((noinline, cold)) State rerun(const K &made, const State s0, Next next, const float *in, float *out,
                                            long n, float level) {
    State s;
    recover(made, s0, next, in, out, n, s);
    float peak = 0.0f; /* a NaN passed over: the state tells it */
    for (long i = 0; i < n; i++) peak = std::fabs(out[i]) > peak ? std::fabs(out[i]) : peak;
    if (guard::guard_trips(peak, level) || !finite_state(s)) {
        guard::hold_to(out, n, guard::kBound * level);
        guard::zero_non_finite(out, n);
        s = State{s.x1, s.x2, out[n - 1], n > 1 ? out[n - 2] : s0.y1};
        if (!finite_state(s)) s = State{0.0f, 0.0f, 0.0f, 0.0f};
    }
    return s;
}

/* A chunk whose state ended not finite: it is run again from s0, sample by
 * sample, as it ran up to the first sample whose output is not finite.
 * There an input that is not finite counts as silence; an output that
 * still is not finite (a value past the float range) goes out as 0 and
 * the section starts again from silence. *used is the largest |input| it
 * used. */
template <class K, class Next>
__attribute__((noinline, cold)) State mend_non_finite(const State s0, Next next, const float *in, float *out, long n,
                                                      float *used) {
    State t = s0;
    guard::Peaks unused{0, 0};
    float peak = 0.0f;
    for (long i = 0; i < n; i++) {
        const K k = next(i);
        const State before = t;
        float x = in[i];
        float y = tick(k, x, t, unused);
        if (!std::isfinite(y)) {
            t = before;
            x = std::isfinite(x) ? x : 0.0f;
            y = tick(k, x, t, unused);
            if (!std::isfinite(y)) {
                t = State{0.0f, 0.0f, 0.0f, 0.0f};
                y = 0.0f;
            }
        }
        out[i] = y;
        peak = std::fabs(x) > peak ? std::fabs(x) : peak;
    }
    *used = peak;
    return t;
}

/* The policy after n samples that began from the finite state s0 on set
 * `made` and ended on set `last`: a non-finite state (a non-finite value
 * that entered the recurrence stays in it) runs the samples again and
 * mends the first that is not finite (mend_non_finite); an output past the
 * bound runs the samples again (rerun); then the level moves on.
 *
 * From a finite state, the state is finite exactly when y1 is: a non-finite
 * input or output makes every later output non-finite (nothing finite comes
 * back out of inf or NaN in the recurrence), and x2, y2 are either the
 * chunk's or s0's. So the samples were sane when |output| + 0·|y1| (NaN for a
 * non-finite y1) is within the bound: one compare per chunk. */
template <class K, class Next>
SOS_INLINE void police(Core<K> &c, const State s0, Next next, const K &last, const float *in, float *out, long n,
                       State &s, const guard::Peaks &p, bool changed, float sr) {
    const float in_peak = guard::peak_value(p.in), out_peak = guard::peak_value(p.out);
    const float level = guard::guard_level(c.level, in_peak);
    /* A stable filter whose coefficients hold cannot run away: the bound
     * is measured only for 50 ms after a change of set (one under a state
     * of silence has nothing to pump) or a rerun, and a value that is not
     * finite is mended always. */
    const bool silent = s0.x1 == 0.0f && s0.x2 == 0.0f && s0.y1 == 0.0f && s0.y2 == 0.0f;
    if (changed && !silent) c.watch = (long)(0.05 * (double)sr) + 1;
    const bool watched = c.watch > 0;
    if (watched) c.watch -= n;
    if (!std::isfinite(s.y1) || (watched && !(out_peak <= guard::guard_bound(level)))) [[unlikely]] {
        if (!std::isfinite(s.y1)) {
            float used;
            s = mend_non_finite<K>(s0, next, in, out, n, &used);
            c.level = guard::guard_level(c.level, used);
            copy_coeffs(c.made, last);
            return;
        }
        s = rerun(c.made, s0, next, in, out, n, level);
        c.watch = (long)(0.05 * (double)sr) + 1; /* the state the rerun leaves is watched as a change is */
    }
    const float decayed = level * decay_over(c, last, n);
    c.level = decayed > in_peak ? decayed : in_peak;
    copy_coeffs(c.made, last);
}

/* Samples are run and policed in chunks of at most kChunk. Where out shares
 * memory with an input the chunk is written beside it first, so that a
 * recovery can read the chunk's inputs again. */
const long kChunk = 64;

template <class R>
inline State load(const R *x) { return State{x->x1, x->x2, x->y1, x->y2}; }

template <class R>
inline void store(R *x, const State &s) {
    x->x1 = s.x1;
    x->x2 = s.x2;
    x->y1 = s.y1;
    x->y2 = s.y2;
}

/* One vector in the update mode `mode`: 1 interpolated between the sets of
 * the first and last samples, 2 a set per sample, anything else the first
 * sample's set for the whole vector; set_at(i) gives the set for the
 * parameter samples of index i through the cache (set_for), make_at(i) the
 * same set made afresh, sets_at(sets, i, m) those of indices i .. i + m − 1
 * (sets_for), key_at(i) the bits of the samples of index i and holds(key,
 * i) whether they are `key` (holds_key). Every parameter sample a set
 * needs is read before the output of its index is written. */
template <class K, class R, class SetAt, class MakeAt, class SetsAt, class KeyAt, class Holds>
SOS_INLINE void run(R *x, short mode, SetAt set_at, MakeAt make_at, SetsAt sets_at, KeyAt key_at, Holds holds,
                    StepRule rule, const float *in, float *out, long n, bool aliased) {
    if (n < 1) return;
    Core<K> &c = x->core;
    State s = load(x);
    const int kind = mode == 2 ? 2 : mode == 1 && n > 1 ? 1
                                                        : 0;
    K k, step;
    bool changed = false, moving = false;
    if (kind == 0) {
        k = set_at(0);
        changed = !same_coeffs(k, c.made);
    } else if (kind == 1) {
        /* A signal that holds over the vector takes its set through the
         * cache; one that moves has both ends made afresh, since its next
         * vector begins elsewhere and the cache would only cost stores. */
        if (holds(key_at(0), n - 1)) {
            k = set_at(0);
            step = steps_of(k, k, n, rule);
            changed = !same_coeffs(k, c.made);
        } else {
            k = make_at(0);
            step = steps_of(k, (K)make_at(n - 1), n, rule);
            changed = moving = true;
        }
    } else {
        k = c.made;
    }
    for (long j = 0; j < n; j += kChunk) {
        const long m = n - j < kChunk ? n - j : kChunk;
        float buf[kChunk];
        float *o = aliased ? buf : out + j;
        const float *i0 = in + j;
        const State s0 = s;
        guard::Peaks p{0, 0};
        if (kind == 0) {
            run_fixed(k, s, i0, o, m, p);
            police(
                c, s0, [&k](long) -> const K & { return k; }, k, i0, o, m, s, p, (changed && j == 0), x->sr);
        } else if (kind == 1) {
            K from{};
            copy_coeffs(from, k);
            const K last = run_ramp(k, step, s, i0, o, m, p);
            police(
                c, s0, [&from, &step](long) { K r = from; add_step(from, step); return r; }, last, i0, o, m, s,
                p, (changed && (moving || j == 0)), x->sr);
        } else {
            /* the chunk's sets first, then the recurrence: the set routines
             * (a tangent each) then overlap instead of waiting on it */
            /* while the parameters keep the cache's bits, the cached set,
             * as a run of equal sets would give */
            Key key = c.key;
            key.valid = key.valid && key.sr == bits_of(x->sr);
            const K held = c.set;
            const long h = run_fixed_while(held, s, i0, o, m, p, [&](long i) { return holds(key, j + i); });
            if (h == m) {
                police(
                    c, s0, [&held](long) -> const K & { return held; }, held, i0, o, m, s, p,
                    !same_coeffs(held, c.made), x->sr);
            } else {
                K sets[kChunk];
                sets_at(sets, j + h, m - h);
                run_each(sets, s, i0 + h, o + h, m - h, p);
                police(
                    c, s0, [&](long i) -> const K & { return i < h ? held : sets[i - h]; }, sets[m - h - 1], i0,
                    o, m, s, p, true, x->sr);
            }
        }
        if (aliased) std::memcpy(out + j, buf, (size_t)m * sizeof(float));
    }
    store(x, s);
}

/* Numbers: one set for the vector from the record's parameters f, q. */
template <class K, class R, class Coeff>
SOS_INLINE void run_numbers(R *x, Coeff coeff, float f, float q, const float *in, float *out, long n) {
    const K k = set_for<K>(x, coeff, f, q);
    auto same = [&k](long) -> const K & { return k; };
    run<K>(
        x, 0, same, same, [](K *, long, long) {}, [](long) { return Key{}; },
        [](const Key &, long) { return false; }, step_by_division, in, out, n, in == out);
}

/* A parameter signal: the first parameter from pf and the second from qf
 * where given (not null), else the numbers f and q, in the record's mode. */
template <class K, class R, class Coeff>
SOS_INLINE void run_signals(R *x, Coeff coeff, StepRule rule, float f, float q, const float *in, const float *pf,
                            const float *qf, float *out, long n) {
    const bool aliased = out == in || out == pf || out == qf;
    run<K>(
        x, x->quality,
        [x, coeff, pf, qf, f, q](long i) { return set_for<K>(x, coeff, pf ? pf[i] : f, qf ? qf[i] : q); },
        [x, coeff, pf, qf, f, q](long i) { return make_set<K>(x, coeff, pf ? pf[i] : f, qf ? qf[i] : q); },
        [x, coeff, pf, qf, f, q](K *sets, long from, long m) { sets_for<K>(x, coeff, pf, qf, f, q, from, m, sets); },
        [x, pf, qf, f, q](long i) { return key_of(pf ? pf[i] : f, qf ? qf[i] : q, x->sr); },
        [pf, qf, f, q](const Key &key, long i) { return holds_key(key, pf, qf, f, q, i); },
        rule, in, out, n, aliased);
}

} /* namespace sos */

#endif
