/* sosguard.h -- the safety policy of the filters: what they do with a
 * non-finite input or state, the bound on the output, the recovery when the
 * output passes it, and the check of the 32-bit coefficient sets. The
 * second-order section (sos.h) and the crossover (kv.bandsplit~) both use it.
 *
 * The policy leaves the recursion alone wherever its output is
 * sane. After each run of samples (a chunk of at most sos::kChunk) it
 * compares the largest |output| with the input's recent level:
 *
 *   level = the largest |input| seen, decaying between chunks no faster than
 *           the filter's own response can (guard_decay), never below the
 *           chunk's own largest |input|;
 *   trip  = largest |output| > kBound · level.
 *
 * No design's Σ|h| comes near kBound (2.98 at most, a band-reject filter a
 * few octaves wide), and the level decays no faster than the filter's own
 * response (guard_decay), so a fixed set on a steady input and the ringing
 * after a click do not trip; a click long ago decays out of the level, so it
 * never licenses a runaway now. Where a fixed set does trip (a resonance
 * fed a decaying resonance of its own frequency), the rerun is the same
 * filter and changes the output by rounding only. A trip means the coefficients changed under a state that
 * they pump (a narrow band whose centre jitters, sets alternating between
 * the ends of the range): the chunk is then run again from its first sample
 * by a realisation of the same sets whose energy cannot grow when they
 * change, the trapezoidal state-variable filter (guard_svf), started from
 * the state the section held; its outputs become the section's x1 .. y2, so
 * the recursion carries on from there without a step.
 */
#ifndef KV_COMMON_SOSGUARD_H
#define KV_COMMON_SOSGUARD_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace guard {

/* +12 dB over the input's recent level (10^(12/20) = 3.981) */
const float kBound = 3.98f;

/* Outputs at or below this never trip: what a state left from silence
 * rounds to is no runaway. */
const float kQuiet = 1e-30f;

/* The largest pole radius of 1 + b1·z⁻¹ + b2·z⁻², in double. */
inline double pole_radius(double b1, double b2) {
    const double disc = b1 * b1 - 4.0 * b2;
    if (disc < 0.0) return std::sqrt(b2);
    return (std::fabs(b1) + std::sqrt(disc)) / 2.0;
}

/* The level's decay over n samples for a filter whose slowest pole has
 * radius r: 1/(1 + n·(1 − r)), never faster than the response's own decay
 * rⁿ (rⁿ ≤ e^(−n(1 − r)) ≤ 1/(1 + n(1 − r))), so the ringing after a click
 * stays under it. A radius that is not below 1 (or NaN) does not decay the
 * level. */
inline float guard_decay(double r, long n) {
    const double x = 1.0 - r;
    if (!(x > 0.0)) return 1.0f;
    return (float)(1.0 / (1.0 + (double)n * x));
}

/* The largest |input| and |output| of the samples at hand, kept beside the
 * recurrence for the policy as the bits of |v|: for floats of one sign the
 * bits order as the values do, and the integer units are free while the
 * floating-point ones run the recurrence. A NaN's bits stand above every
 * number's; a NaN that entered also stays in the state, which the policy
 * reads first. */
struct Peaks {
    uint32_t in, out;
};

inline __attribute__((always_inline)) uint32_t peak_of(uint32_t p, float v) {
    uint32_t a;
    std::memcpy(&a, &v, sizeof a);
    a &= 0x7fffffffu;
    return a > p ? a : p;
}

inline float peak_value(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

/* The level a chunk is held to, from the level before it and the chunk's
 * own largest |input|. */
inline float guard_level(float before, float in_peak) { return before > in_peak ? before : in_peak; }

/* The largest |output| a chunk may reach: kBound · level, and never below
 * kQuiet. */
inline float guard_bound(float level) {
    const float b = kBound * level;
    return b > kQuiet ? b : kQuiet;
}

inline bool guard_trips(float out_peak, float level) { return out_peak > guard_bound(level); }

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

/* The check of a set against its design. Where the poles crowd z = ±1 (a
 * margin 1 ± b1 + b2 below kCrowd: cutoffs or centres within a few tens
 * of Hz of 0 or sr/2) the 32-bit roundings of the coefficients weigh as
 * much as the design itself: a lowpass of 2.68 Hz at 44.1 kHz passes DC
 * 4 dB low, a highpass of 1.121 Hz is 2.8 dB off at its cutoff, a Q 50
 * band at 5 Hz has lost 19 dB at its centre. A crowded set that is more
 * than 3 dB off its design's gain where the design passes (DC, the
 * cutoff, the centre, sr/2) is replaced as an unstable one is. */
const double kCrowd = 1e-4;

template <class K>
inline bool crowded(const K &k) {
    const double b1 = k.b1, b2 = k.b2;
    return 1.0 + b1 + b2 < kCrowd || 1.0 - b1 + b2 < kCrowd;
}

/* A set the filters run as it is: stable, and where its poles crowd
 * z = ±1, true to its design (keeps()). Most sets stand clear of both
 * tests by far: b2 < 1 and 1 + b2 − |b1| > 2·kCrowd (the smaller margin)
 * imply both, and are one pass over b1, b2. */
template <class K, class Keeps>
inline bool usable(const K &k, Keeps keeps) {
    const double b1 = k.b1, b2 = k.b2;
    if (b2 < 1.0 && 1.0 + b2 - std::fabs(b1) > 2.0 * kCrowd) [[likely]]
        return true;
    return stable(k) && (!crowded(k) || keeps());
}

/* |H(e^jw)| of the 32-bit set, in double; n1 is the x1 weight (0 for a
 * set without one). */
inline double set_gain(double n0, double n1, double n2, double b1, double b2, double w) {
    const double c = std::cos(w), s = -std::sin(w), c2 = std::cos(2.0 * w), s2 = -std::sin(2.0 * w);
    const double nr = n0 + n1 * c + n2 * c2, ni = n1 * s + n2 * s2;
    const double dr = 1.0 + b1 * c + b2 * c2, di = b1 * s + b2 * s2;
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

/* got within 3 dB of want (want > 0) */
inline bool within_3db(double got, double want) { return got >= want * 0.7079457843841379 && got <= want * 1.4125375446227544; }

/* The trapezoidal state-variable filter realising
 *   (n0 + n1·z⁻¹ + n2·z⁻²)/(1 + b1·z⁻¹ + b2·z⁻²)
 * for a stable denominator: g = √(m₊/m₋), g·k = 2(1 − b2)/m₋ with the
 * margins m± = 1 ± b1 + b2, and the output y = m0·x + m1·v1 + m2·v2 mixed
 * from the input, the band and the low output. Its integrator states ic1,
 * ic2 are the same quantities for every set; without input their energy
 * ic1² + ic2² never grows, whatever the sets do from one sample to the
 * next (it is the trapezoidal rule on a system that only loses energy). */
struct Svf {
    double a1, a2, a3, m0, m1, m2;
};

inline Svf svf_of(double n0, double n1, double n2, double b1, double b2) {
    const double mp = 1.0 + b1 + b2, mm = 1.0 - b1 + b2;
    if (!(mp > 0.0 && mm > 0.0 && 1.0 - b2 > 0.0)) return Svf{0, 0, 0, 0, 0, 0};
    const double g2 = mp / mm, g = std::sqrt(g2), d0 = 4.0 / mm, gk = 2.0 * (1.0 - b2) / mm;
    Svf s;
    s.m0 = (n0 - n1 + n2) / mm;
    s.m2 = (d0 * n1 - s.m0 * 2.0 * (g2 - 1.0)) / (2.0 * g2);
    s.m1 = (d0 * (n0 - n2) - s.m0 * 2.0 * gk) / (2.0 * g);
    s.a1 = mm / 4.0;
    s.a2 = g * s.a1;
    s.a3 = g * s.a2;
    return s;
}

inline double svf_step(const Svf &s, double x, double ic[2]) {
    const double v3 = x - ic[1];
    const double v1 = s.a1 * ic[0] + s.a2 * v3;
    const double v2 = ic[1] + s.a2 * ic[0] + s.a3 * v3;
    ic[0] = 2.0 * v1 - ic[0];
    ic[1] = 2.0 * v2 - ic[1];
    return s.m0 * x + s.m1 * v1 + s.m2 * v2;
}

/* The integrator states that continue a direct form I of the same set,
 * whose free response (no further input) begins f0, f1, exactly as it
 * would: the two are linear in ic1, ic2 (solved by Cramer's rule). A set
 * whose states do not show in its output (an all-zero set) starts from 0. */
inline void svf_state(const Svf &s, double f0, double f1, double ic[2]) {
    const double p0 = s.m1 * s.a1 + s.m2 * s.a2, p1 = -s.m1 * s.a2 + s.m2 * (1.0 - s.a3);
    const double t00 = 2.0 * s.a1 - 1.0, t01 = -2.0 * s.a2, t10 = 2.0 * s.a2, t11 = 1.0 - 2.0 * s.a3;
    const double q0 = p0 * t00 + p1 * t10, q1 = p0 * t01 + p1 * t11;
    const double det = p0 * q1 - p1 * q0;
    if (!(std::fabs(det) > 1e-300) || !std::isfinite(det)) {
        ic[0] = ic[1] = 0.0;
        return;
    }
    ic[0] = (f0 * q1 - p1 * f1) / det;
    ic[1] = (p0 * f1 - q0 * f0) / det;
    if (!(std::isfinite(ic[0]) && std::isfinite(ic[1]))) ic[0] = ic[1] = 0.0;
}

/* A direct form I's free response from its history: f0 = n1·x1 + n2·x2 −
 * b1·y1 − b2·y2, f1 = n2·x1 − b1·f0 − b2·y1. */
inline void free_response(double n1, double n2, double b1, double b2, double x1, double x2, double y1, double y2,
                          double *f0, double *f1) {
    *f0 = n1 * x1 + n2 * x2 - b1 * y1 - b2 * y2;
    *f1 = n2 * x1 - b1 * *f0 - b2 * y1;
}

/* The last resort after a recovery whose output still passes the bound
 * (a state pumped below the bound that the new set's output reads
 * louder): outputs held to ±bound. */
inline void hold_to(float *out, long n, float bound) {
    for (long i = 0; i < n; i++) out[i] = out[i] > bound ? bound : out[i] < -bound ? -bound
                                                                                   : out[i];
}

/* Non-finite outputs go out as 0. */
inline void zero_non_finite(float *out, long n) {
    for (long i = 0; i < n; i++)
        if (!std::isfinite(out[i])) out[i] = 0.0f;
}

} /* namespace guard */

#endif
