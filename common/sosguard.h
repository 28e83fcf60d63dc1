/* sosguard.h -- the safety measures of the filters, shared by the
 * second-order section (sos.h) and the crossover (kv.bandsplit~).
 *
 * A stable linear filter with fixed coefficients cannot run away, so a
 * filter whose parameters hold is never touched: only a value that is not
 * finite is mended. When coefficients change under a state, a direct form
 * can gain energy from the change itself (a narrow band whose centre
 * jitters, sets alternating between the ends of the range, deep FM leaving
 * a residue that outlasts its input). So for 50 ms after each change every
 * run of samples (a chunk) is measured against the input's level, its
 * largest |sample| in the last 50 ms (Window).
 *
 * Beside the direct form runs its well-behaved shadow: the same parameter
 * path through the trapezoidal state-variable form (Svf), whose energy
 * cannot grow when its coefficients change, started from the direct
 * form's state at a risky change (slow poles, a big jump) or where a chunk
 * is louder than twice its own input. The direct form's chunk is kept
 * unless it is a runaway: more than kRunaway · level (+18 dB over the
 * input) and more than kLouder times (+6 dB) the shadow's last 20 ms. A
 * runaway chunk is replaced by the shadow's, and the direct form goes on
 * from the shadow's last inputs and outputs, without a step. Nothing is
 * held to a bound, and an input older than 50 ms licenses nothing.
 */
#ifndef KV_COMMON_SOSGUARD_H
#define KV_COMMON_SOSGUARD_H

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace guard {

constexpr float kWarm = 2.0f; /* +6 dB: the shadow starts */
const float kRunaway = 7.94f; /* +18 dB */
const float kLouder = 2.0f;   /* +6 dB */

/* Outputs at or below this (-100 dB) are never loud: the tail of a state
 * decaying into silence is no runaway, and one that grows passes it within
 * a few chunks. */
const float kQuiet = 1e-5f;

/* How long after a change of coefficients the output is measured. */
inline long watch_samples(float sr) { return (long)(0.05 * (double)sr) + 1; }

/* The largest |input| and |output| of the samples at hand, kept beside the
 * recurrence as the bits of |v|: for floats of one sign the bits order as
 * the values do, and the integer units are free while the floating-point
 * ones run the recurrence. A NaN's bits stand above every number's. */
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

/* ---- the input's level: its largest |sample| over the last 50 ms ---- */

/* Peaks of blocks of kBlock samples in a ring. The level is the peak of
 * the block being filled and of the newest completed blocks that fit in
 * 50 ms with it; a block being filled holds at most kBlock + kMaxChunk − 1
 * samples, so the window never reaches further back than 50 ms. */
const long kBlock = 256;
const long kMaxChunk = 64;
const int kBlocks = 40; /* 38 fit 50 ms at 192 kHz */

/* The peaks are kept as their bits (see Peaks): the window's compares
 * then run on the integer units and add nothing to the floating-point
 * work after a chunk, which the next set's tangent waits for. */
struct Window {
    uint32_t ring[kBlocks]; /* peaks of the completed blocks, newest at head */
    uint32_t filling;       /* peak of the block being filled */
    uint32_t completed;     /* peak of the completed blocks the window holds */
    long filled;            /* samples in the block being filled */
    int head;
};

inline int window_blocks(float sr, double seconds) {
    const long n = ((long)(seconds * (double)sr) - kBlock - kMaxChunk) / kBlock;
    return n < 0 ? 0 : n > kBlocks ? kBlocks
                                   : (int)n;
}

inline uint32_t bits_of(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

/* A chunk of m samples whose largest |sample| has the bits `peak` (a value
 * past 3.4e38, NaN included, counts as 0), into a window of `seconds`. */
inline __attribute__((always_inline)) void window_add(Window &w, uint32_t peak, long m, float sr,
                                                      double seconds = 0.05) {
    constexpr uint32_t kLargest = std::bit_cast<uint32_t>(3.4e38f);
    if (peak > kLargest) peak = 0;
    w.filling = peak > w.filling ? peak : w.filling;
    w.filled += m;
    if (w.filled < kBlock) return;
    w.head = (w.head + 1) % kBlocks;
    w.ring[w.head] = w.filling;
    w.filling = 0;
    w.filled = 0;
    uint32_t p = 0;
    const int n = window_blocks(sr, seconds);
    for (int i = 0; i < (n > 0 ? n : 1); i++) { /* the block just completed at least */
        const uint32_t v = w.ring[(w.head - i + kBlocks) % kBlocks];
        p = v > p ? v : p;
    }
    w.completed = p;
}

inline uint32_t window_level_bits(const Window &w) { return w.filling > w.completed ? w.filling : w.completed; }

inline float window_level(const Window &w) { return peak_value(window_level_bits(w)); }

inline bool warm(float out_peak, float level) { return out_peak > kWarm * level && out_peak > kQuiet; }

/* warm, for a finite chunk's largest |output| and a level, both given as
 * their bits: those of finite values of one sign order as the values do,
 * and twice a normal value is its bits with the exponent one higher, so
 * the test waits on no floating-point operation after the chunk's last
 * output (a call of the library's tangent waits for every such operation
 * before it). A level below the smallest normal value so raised stays
 * below kQuiet, as twice it does, and one at or past 2^127 lands past the
 * float range, as twice it does. */
static_assert(kWarm == 2.0f);
inline bool warm_bits(uint32_t out_peak, uint32_t level) {
    return out_peak > level + 0x00800000u && out_peak > bits_of(kQuiet);
}

inline bool runaway(float out_peak, float shadow_peak, float level) {
    return out_peak > kQuiet && out_peak > kRunaway * level && out_peak > kLouder * shadow_peak;
}

/* ---- what a filter does after each chunk ---- */

struct Watch {
    Window window;        /* the input's level */
    Window shadow_window; /* the shadow's level over the last 20 ms */
    long left;            /* samples left to measure after the last change of coefficients */
    bool shadow;          /* the shadow runs beside a loud output */
    bool follow;          /* the output follows the shadow: the exact form ran last */
    uint32_t chunk_in;    /* the bits of the last chunk's largest |input| */
    long held;            /* samples the shadow runs on after a risky change, whatever else */
    uint32_t rate;        /* the bits of the rate `samples` is for, while rate_known */
    bool rate_known;
    long samples; /* watch_samples(rate) */
};

/* watch_samples(sr), made again only when the rate's bits change: the
 * conversions would otherwise follow every chunk after a change. */
inline __attribute__((always_inline)) long watch_length(Watch &w, float sr) {
    if (!w.rate_known || w.rate != bits_of(sr)) [[unlikely]] {
        w.rate = bits_of(sr);
        w.rate_known = true;
        w.samples = watch_samples(sr);
    }
    return w.samples;
}

enum class Next { keep,
                  mend,
                  shadow };

/* After a chunk of m samples whose state ended finite or not, with the
 * bits of the largest |input| and |output| of the chunk (Peaks);
 * `changed` when its coefficients are not all those the state was last
 * run on. keep: the chunk stands. mend: the filter runs the chunk again,
 * mending what is not finite (then after_other). shadow: the chunk is loud
 * after a change, or the shadow runs already; the filter runs its shadow
 * and then asks shadow_verdict(), with the input's level (its bits in
 * *level). */
inline __attribute__((always_inline)) Next after_chunk(Watch &w, float sr, bool finite, uint32_t in_peak,
                                                       uint32_t out_peak, bool changed, bool risky, long m,
                                                       uint32_t *level) {
    if (!finite) [[unlikely]]
        return Next::mend;
    window_add(w.window, in_peak, m, sr);
    if (changed) w.left = watch_length(w, sr);
    if (w.left <= 0 && !w.shadow) [[likely]]
        return Next::keep;
    w.left -= m;
    *level = window_level_bits(w.window);
    if (changed && risky) w.held = watch_length(w, sr);
    w.held -= m;
    w.chunk_in = in_peak;
    if (w.shadow || w.held > 0 || warm_bits(out_peak, in_peak)) return Next::shadow;
    return Next::keep;
}

/* Changes after which the shadow starts at once, from the state before
 * the change: into sets whose slowest pole takes longer than 10 ms to
 * decay by 1/e (1 − r² below 200/sr), where the energy a change pumps in
 * stays, and jumps of the denominator (|Δb1| + |Δb2| above 0.1), whose
 * burst may build up over several chunks before it shows. The shadow of
 * slow sets runs for as long as they keep changing. */
inline bool slow_poles(double b2, float sr) { return (1.0 - b2) * (double)sr < 200.0; }

inline bool big_jump(double b1, double b2, double was_b1, double was_b2) {
    return std::fabs(b1 - was_b1) + std::fabs(b2 - was_b2) > 0.1;
}

/* After the shadow ran a chunk beside the direct form: whether the chunk
 * takes the shadow's output (a runaway: louder than the shadow has been
 * over the last 20 ms). The shadow stops once the watch
 * is over, or, for sets that are not slow, once the direct form is quiet
 * again and within 6 dB of it: a state restarted from the direct form's
 * then is as good as the shadow's. */
inline bool shadow_verdict(Watch &w, float out_peak, float shadow_peak, long m, float sr, float level, bool slow) {
    window_add(w.shadow_window, bits_of(shadow_peak), m, sr, 0.02);
    /* after the exact form the output follows the shadow, which carries
     * on the exact form's states */
    if (w.follow && w.left > 0) return true;
    w.follow = false;
    if (runaway(out_peak, window_level(w.shadow_window), level)) return true;
    const bool agree = out_peak <= 2.0f * shadow_peak && shadow_peak <= 2.0f * out_peak;
    if (w.left <= 0) w.shadow = false;
    if (!slow && w.held <= 0 && !warm(out_peak, peak_value(w.chunk_in)) && agree) w.shadow = false;
    if (!w.shadow) std::memset((void *)&w.shadow_window, 0, sizeof w.shadow_window);
    return false;
}

/* After a chunk the exact form ran (its output is the shadow's): the watch
 * goes on as for a change, so that the 32-bit form that takes over is
 * measured against the states the exact form leaves. */
inline void after_exact(Watch &w, float in_peak, float out_peak, long m, float sr) {
    window_add(w.window, bits_of(in_peak), m, sr);
    window_add(w.shadow_window, bits_of(out_peak), m, sr, 0.02);
    w.left = w.held = watch_length(w, sr);
    w.shadow = true;
    w.follow = true;
}

/* After a chunk that was mended, or that another form ran: in_peak is the
 * largest |input| it used. */
inline void after_other(Watch &w, float in_peak, long m, float sr) {
    window_add(w.window, bits_of(in_peak), m, sr);
    w.shadow = false;
}

/* ---- the checks of 32-bit coefficient sets ---- */

/* Whether both poles of 1 + b1·z⁻¹ + b2·z⁻² lie strictly inside the unit
 * circle for the 32-bit values the recurrence uses: |b2| < 1 and
 * |b1| < 1 + b2 (the stability triangle), tested in double. NaN fails. */
template <class K>
inline bool stable(const K &k) {
    double b1 = k.b1, b2 = k.b2;
    return std::fabs(b2) < 1.0 && std::fabs(b1) < 1.0 + b2;
}

/* Where the poles stand farther than kClear from the unit circle's edges
 * of the triangle (1 − b2, 1 ± b1 + b2), the 32-bit roundings of the
 * coefficients (below 6e-8 on these terms) move the response by less than
 * 0.003 dB: such a set is its design. Nearer, a lowpass of 2.7 Hz at
 * 44.1 kHz passes DC 6 dB high, a Q 2 band at 5 Hz at 192 kHz has lost
 * 37 dB at its centre, and a set may round unstable; those sets are
 * tested against their designs. */
constexpr double kClear = 2e-4;

/* The test in floats, for the filters' 32-bit sets. b2 < 1 − kClear holds
 * for a float b2 exactly when b2 lies below the first float at or above
 * 1 − kClear (kClearB2). The second term's test, 1 + b2 − |b1| > kClear in
 * double, errs by at most 2^-52; |b1| − b2 in floats errs by at most 2^-24
 * near 1, so its float settles the test wherever it lies more than 2^-20
 * from 1 − kClear (kClearLo, kClearHi), and only the sets in between take
 * the test in double. Without a conversion to double, the test of a set
 * just made adds little to the path before the next set's tangent. */
constexpr float float_at_or_above(double v) {
    const float f = (float)v;
    return (double)f >= v ? f : std::bit_cast<float>(std::bit_cast<uint32_t>(f) + 1u); /* v > 0 */
}
constexpr float kClearB2 = float_at_or_above(1.0 - kClear);
constexpr float kClearLo = (float)(1.0 - kClear - 0x1p-20);
constexpr float kClearHi = (float)(1.0 - kClear + 0x1p-20);

template <class K>
inline bool clear(const K &k) {
    static_assert(std::is_same_v<decltype(k.b1), float> && std::is_same_v<decltype(k.b2), float>);
    if (!(k.b2 < kClearB2)) return false;
    const float u = std::fabs(k.b1) - k.b2;
    if (u < kClearLo) return true;
    if (u > kClearHi) return false;
    const double b1 = k.b1, b2 = k.b2; /* NaN included */
    return 1.0 + b2 - std::fabs(b1) > kClear;
}

/* |H(e^jw)| of the 32-bit set, in double; n1 is the x1 weight (0 for a
 * set without one). */
inline double set_gain(double n0, double n1, double n2, double b1, double b2, double w) {
    const double c = std::cos(w), s = -std::sin(w), c2 = std::cos(2.0 * w), s2 = -std::sin(2.0 * w);
    const double nr = n0 + n1 * c + n2 * c2, ni = n1 * s + n2 * s2;
    const double dr = 1.0 + b1 * c + b2 * c2, di = b1 * s + b2 * s2;
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

/* got within 1 dB of want (want > 0) */
inline bool within_1db(double got, double want) {
    return got >= want * 0.8912509381337456 && got <= want * 1.1220184543019633;
}

/* ---- the trapezoidal state-variable form ---- */

/* The trapezoidal state-variable filter: from the integrator states ic1,
 * ic2, one sample gives the band v1 and the low output v2 and moves the
 * states on; the output mixes m0·x + m1·v1 + m2·v2. Its states are the
 * same quantities for every set (g = tan(w), k the damping); without
 * input their energy ic1² + ic2² never grows, whatever g and k do from one
 * sample to the next. */
struct Svf {
    double g, k, a1, a2, a3, m0, m1, m2;
};

inline Svf svf_with(double g, double k, double m0, double m1, double m2) {
    Svf s;
    s.g = g;
    s.k = k;
    s.a1 = 1.0 / (1.0 + g * (g + k));
    s.a2 = g * s.a1;
    s.a3 = g * s.a2;
    s.m0 = m0;
    s.m1 = m1;
    s.m2 = m2;
    return s;
}

/* The section a fraction t of the way from a to b, with g, k and the mix
 * moved linearly, as an interpolated vector moves them: every section on
 * the way is one of the same kind, so the energy bound holds there too. */
inline Svf svf_between(const Svf &a, const Svf &b, double t) {
    return svf_with(a.g + (b.g - a.g) * t, a.k + (b.k - a.k) * t, a.m0 + (b.m0 - a.m0) * t,
                    a.m1 + (b.m1 - a.m1) * t, a.m2 + (b.m2 - a.m2) * t);
}

/* The form realising (n0 + n1·z⁻¹ + n2·z⁻²)/(1 + b1·z⁻¹ + b2·z⁻²) for a
 * stable denominator: g = √(m₊/m₋), g·k = 2(1 − b2)/m₋ with the margins
 * m± = 1 ± b1 + b2. An unstable denominator gives the silent form. */
inline Svf svf_of(double n0, double n1, double n2, double b1, double b2) {
    const double mp = 1.0 + b1 + b2, mm = 1.0 - b1 + b2;
    if (!(mp > 0.0 && mm > 0.0 && 1.0 - b2 > 0.0)) return svf_with(0, 0, 0, 0, 0);
    const double g2 = mp / mm, g = std::sqrt(g2), d0 = 4.0 / mm, gk = 2.0 * (1.0 - b2) / mm;
    const double m0 = (n0 - n1 + n2) / mm;
    const double m2 = (d0 * n1 - m0 * 2.0 * (g2 - 1.0)) / (2.0 * g2);
    const double m1 = (d0 * (n0 - n2) - m0 * 2.0 * gk) / (2.0 * g);
    return svf_with(g, gk / g, m0, m1, m2);
}

inline double svf_step(const Svf &s, double x, double ic[2]) {
    const double v3 = x - ic[1];
    const double v1 = s.a1 * ic[0] + s.a2 * v3;
    const double v2 = ic[1] + s.a2 * ic[0] + s.a3 * v3;
    ic[0] = 2.0 * v1 - ic[0];
    ic[1] = 2.0 * v2 - ic[1];
    return s.m0 * x + s.m1 * v1 + s.m2 * v2;
}

/* The integrator states that continue a direct form of the same set whose
 * free response (no further input) begins f0, f1: the two are linear in
 * ic1, ic2, f = M·ic. Near sr/2 or near DC one direction of the states
 * barely shows in f0, f1, and solving for it would blow the state's own
 * rounding up into energy the filter never had; so the states are the
 * least-energy ones that give f: ic = (MᵀM + λ)⁻¹·Mᵀ·f, with λ damping
 * every direction whose gain is below 1e-4 of the largest. A set whose
 * states do not show in its output (an all-zero set) starts from 0. */
inline void svf_state(const Svf &s, double f0, double f1, double ic[2]) {
    const double p0 = s.m1 * s.a1 + s.m2 * s.a2, p1 = -s.m1 * s.a2 + s.m2 * (1.0 - s.a3);
    const double t00 = 2.0 * s.a1 - 1.0, t01 = -2.0 * s.a2, t10 = 2.0 * s.a2, t11 = 1.0 - 2.0 * s.a3;
    const double q0 = p0 * t00 + p1 * t10, q1 = p0 * t01 + p1 * t11;
    /* MᵀM, with rows (p0, p1) and (q0, q1) */
    const double g00 = p0 * p0 + q0 * q0, g01 = p0 * p1 + q0 * q1, g11 = p1 * p1 + q1 * q1;
    const double lambda = 1e-8 * (g00 + g11);
    const double a = g00 + lambda, d = g11 + lambda, det = a * d - g01 * g01;
    const double r0 = p0 * f0 + q0 * f1, r1 = p1 * f0 + q1 * f1; /* Mᵀ·f */
    ic[0] = (d * r0 - g01 * r1) / det;
    ic[1] = (a * r1 - g01 * r0) / det;
    if (!(std::isfinite(ic[0]) && std::isfinite(ic[1]))) ic[0] = ic[1] = 0.0;
}

/* A direct form's free response from its history: f0 = n1·x1 + n2·x2 −
 * b1·y1 − b2·y2, f1 = n2·x1 − b1·f0 − b2·y1. */
inline void free_response(double n1, double n2, double b1, double b2, double x1, double x2, double y1, double y2,
                          double *f0, double *f1) {
    *f0 = n1 * x1 + n2 * x2 - b1 * y1 - b2 * y2;
    *f1 = n2 * x1 - b1 * *f0 - b2 * y1;
}

/* An input sample the filters can use: a value that is not finite counts
 * as silence. */
inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

} /* namespace guard */

#endif
