/* kv.bandsplit~ -- one band of a two-way fourth-order Linkwitz-Riley
 * crossover.
 *
 * The band is the square of a second-order Butterworth section (bilinear
 * transform, prewarped at the crossover frequency), run as one fourth-order
 * recursion in double precision. A low and a high instance at the same
 * frequency are each -6.02 dB there and sum to an allpass.
 *
 * Creation arguments: [low] [frequency]. The symbol "low" gives the low
 * band; any other symbol, or none, the high band. The frequency defaults
 * to 80 Hz.
 *
 * inlet 0   signal         the audio to be split (a float here sets the
 *                          crossover frequency too)
 * inlet 1   signal/float   crossover frequency in Hz; a signal is sampled
 *                          at the first sample of each vector
 * outlet 0  signal         the filtered band
 *
 * Messages: "clear" zeroes the filter state; "dsp" takes the sample rate and
 * clears the state as well, so every run starts from silence. A change of
 * frequency carries the state over as two cascaded sections would hold it
 * (bandsplit_carry): the single fourth-order recursion read on through new
 * weights rings even on tiny steps (15 Hz to 15.01 Hz: +25 dB). Vectors run
 * in chunks watched by the filters' safety measures (sosguard.h): a value
 * that is not finite is mended where it appears, and a runaway after a
 * change is replaced by two cascaded state-variable sections
 * (bandsplit_shadow).
 */
#include <cfloat>
#include <cmath>
#include <cstring>

#include "ext.h"
#include "records.h"
#include "sosguard.h"
#include "z_dsp.h"

typedef struct bandsplit_half {
    double n0, n1, n2, d1, d2;
} t_bandsplit_half;

typedef struct bandsplit {
    t_pxobject x_obj; /* signal-object header */
    short band;       /* 0 low band (lowpass), 1 high band (highpass); fixed at creation */
    float cutoff;     /* crossover frequency in Hz as last set, before clamping */
    float sr;         /* sample rate in Hz, replaced at every "dsp" */
    double b1;        /* weight of y1, subtracted */
    double b2;        /* weight of y2, subtracted */
    double b3;        /* weight of y3, subtracted */
    double b4;        /* weight of y4, subtracted */
    double a0;        /* weight of the current input */
    double a1;        /* weight of x1 */
    double a2;        /* weight of x2 */
    double a3;        /* weight of x3 */
    double a4;        /* weight of x4 */
    double x1;        /* previous input sample */
    double x2;        /* input two samples back */
    double x3;        /* input three samples back */
    double x4;        /* input four samples back */
    double y1;        /* previous output sample, unrounded */
    double y2;        /* output two samples back */
    double y3;        /* output three samples back */
    double y4;        /* output four samples back */
    double tangent;   /* tan(pi f / sr) of the coefficients; 0 before the first */
    double run_t;     /* the tangent the state was last run on */
    double set_f;     /* the frequency and rate the coefficients were made for, */
    float set_sr;     /*   compared by their bits: the same again is not made again */
    bool set_valid;
    t_bandsplit_half half; /* one section at `tangent` */
    guard::Watch watch;    /* the safety measures' own */
    double ic[4];          /* the shadow's two sections' integrator states */
    double shadow_u[2];    /* its first section's last two outputs */
    double shadow_y[2];    /* its last two outputs */
} t_bandsplit;

KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, band);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, cutoff);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, sr);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, b1);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, b2);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, b3);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, b4);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, a0);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, a1);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, a2);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, a3);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, a4);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, x1);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, x2);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, x3);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, x4);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, y1);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, y2);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, y3);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, y4);
KV_RECORD_MEMBER(t_bandsplit, kv_bandsplit_record, tangent);

static t_class *bandsplit_class;

static void bandsplit_clear(t_bandsplit *x);

/* The recursion's state, x1 .. x4 then y1 .. y4. */
struct bandsplit_state {
    double x[4], y[4];
};

static bandsplit_state bandsplit_load(const t_bandsplit *x)
{
    return bandsplit_state{{x->x1, x->x2, x->x3, x->x4}, {x->y1, x->y2, x->y3, x->y4}};
}

static void bandsplit_store(t_bandsplit *x, const bandsplit_state &s)
{
    x->x1 = s.x[0], x->x2 = s.x[1], x->x3 = s.x[2], x->x4 = s.x[3];
    x->y1 = s.y[0], x->y2 = s.y[1], x->y3 = s.y[2], x->y4 = s.y[3];
}

/* The state after an input held at x1 forever for the set in the record:
 * x2 .. x4 = x1, and y1 .. y4 = x1 for the low band (DC gain 1), 0 for the
 * high band (DC gain 0). */
static void bandsplit_restart(t_bandsplit *x)
{
    const double y = x->band == 0 ? x->x1 : 0.0;
    x->x2 = x->x3 = x->x4 = x->x1;
    x->y1 = x->y2 = x->y3 = x->y4 = y;
}

/* One Butterworth section of the band for the tangent t = tan(pi f / sr),
 * normalised to a leading denominator weight of 1: n0 + n1 z^-1 + n2 z^-2
 * over 1 + d1 z^-1 + d2 z^-2. The band's recursion is this section squared. */
static t_bandsplit_half bandsplit_half_of(short band, double t)
{
    const double sqrt2 = 1.4142135623730951;
    const double t2 = t * t;
    const double d0 = 1.0 + sqrt2 * t + t2;
    const double g = band == 0 ? t2 / d0 : 1.0 / d0;
    t_bandsplit_half h;
    h.n0 = g;
    h.n1 = band == 0 ? 2.0 * g : -2.0 * g;
    h.n2 = g;
    h.d1 = 2.0 * (t2 - 1.0) / d0;
    h.d2 = (1.0 - sqrt2 * t + t2) / d0;
    return h;
}

/* The direct-form outputs y1 .. y4 alone do not carry across a change: with
 * the poles near z = 1 (low crossovers) the old outputs read through the
 * new weights inject an error that the recursion amplifies by up to
 * 1/tan^4, and a high band swept slowly upwards from 10 Hz rose past 4e4
 * times its input. Two cascaded sections, u = H x and y = H u, carry well;
 * so the state is read as theirs: u1, u2 (the first section's last
 * outputs) from the old set, where both sections' recurrences hold at the
 * last two samples (bandsplit_inner), then y3, y4 rebuilt so that the new
 * set's recursion continues exactly as the two new sections would from x1,
 * x2, u1, u2, y1, y2 (bandsplit_rebuild). x1 .. x4, y1 and y2 stay. */

/* u1, u2 of the sections o for the history x[0..3] = x1 .. x4, y[0..3] =
 * y1 .. y4:
 *   u1 + d1 u2 + d2 u3 = p         n0 u1 + n1 u2 + n2 u3 = r
 *   u2 + d1 u3 + d2 u4 = q         n0 u2 + n1 u3 + n2 u4 = s
 * u1 and u4 eliminated, then u2, u3 by Cramer's rule; the determinant is
 * the sections' resultant, nonzero since no pole sits on a zero. */
static void bandsplit_inner(const t_bandsplit_half &o, const double *x, const double *y, double *u1, double *u2)
{
    const double p = o.n0 * x[0] + o.n1 * x[1] + o.n2 * x[2];
    const double q = o.n0 * x[1] + o.n1 * x[2] + o.n2 * x[3];
    const double r = y[0] + o.d1 * y[1] + o.d2 * y[2];
    const double s = y[1] + o.d1 * y[2] + o.d2 * y[3];
    const double m11 = o.n1 - o.n0 * o.d1, m12 = o.n2 - o.n0 * o.d2, c1 = r - o.n0 * p;
    const double m21 = o.n0 - o.n2 / o.d2, m22 = o.n1 - o.n2 * o.d1 / o.d2, c2 = s - o.n2 * q / o.d2;
    const double det = m11 * m22 - m12 * m21;
    *u2 = (c1 * m22 - m12 * c2) / det;
    const double u3 = (m11 * c2 - m21 * c1) / det;
    *u1 = p - o.d1 * *u2 - o.d2 * u3;
}

/* y3, y4 for the sections h from x1 .. x4, u1, u2, y1, y2: the new
 * sections run backwards over the last two samples. Restarts the state
 * when they do not come out finite. */
static void bandsplit_rebuild(t_bandsplit *x, const t_bandsplit_half &h, double u1, double u2)
{
    const double x1 = x->x1, x2 = x->x2, x3 = x->x3, x4 = x->x4, y1 = x->y1, y2 = x->y2;
    const double v3 = (h.n0 * x1 + h.n1 * x2 + h.n2 * x3 - u1 - h.d1 * u2) / h.d2;
    const double v4 = (h.n0 * x2 + h.n1 * x3 + h.n2 * x4 - u2 - h.d1 * v3) / h.d2;
    const double w3 = (h.n0 * u1 + h.n1 * u2 + h.n2 * v3 - y1 - h.d1 * y2) / h.d2;
    const double w4 = (h.n0 * u2 + h.n1 * v3 + h.n2 * v4 - y2 - h.d1 * w3) / h.d2;

    if (std::isfinite(w3) && std::isfinite(w4)) {
        x->y3 = w3;
        x->y4 = w4;
    } else {
        bandsplit_restart(x);
    }
}

/* The carry's first half: the sections of run_t (was), and the state read
 * as theirs (u1, u2). It reads only the state and run_t, so a new set
 * leaves it as it is. */
struct bandsplit_read {
    t_bandsplit_half was;
    double u1, u2;
};

static inline __attribute__((always_inline)) bandsplit_read bandsplit_read_of(const t_bandsplit *x)
{
    bandsplit_read r;
    r.was = bandsplit_half_of(x->band, x->run_t);
    r.u1 = r.u2 = 0.0;
    if (x->run_t != 0.0) {
        const bandsplit_state s = bandsplit_load(x);
        bandsplit_inner(r.was, s.x, s.y, &r.u1, &r.u2);
    }
    return r;
}

/* Carries the state from the sections of run_t to those of the tangent in
 * use, before a vector runs on new coefficients; r is the state read as
 * the sections of run_t (bandsplit_read_of). */
static void bandsplit_carry(t_bandsplit *x, const bandsplit_read &r)
{
    if (x->run_t != 0.0) {
        if (std::isfinite(r.u1) && std::isfinite(r.u2))
            bandsplit_rebuild(x, x->half, r.u1, r.u2);
        else
            bandsplit_restart(x);
    }
    x->run_t = x->tangent;
}

/* The coefficients in the record were made for f at the record's rate
 * (bits compared). */
static inline bool bandsplit_made_for(const t_bandsplit *x, double f)
{
    return x->set_valid && memcmp(&f, &x->set_f, sizeof f) == 0 && memcmp(&x->sr, &x->set_sr, sizeof x->sr) == 0;
}

/* Coefficients of (Butterworth section)^2 at the frequency f, normalised so
 * that the leading denominator weight is 1:
 *   W = 2 pi f, K = W / tan(pi f / sr)      (prewarped: W maps onto f)
 *   D = (K^2 + sqrt2 W K + W^2)^2
 *   low:  W^4 (1 + z^-1)^4 / D              gain 1 at 0 Hz, 0.5 at f
 *   high: K^4 (1 - z^-1)^4 / D              gain 1 at sr/2, 0.5 at f
 * f is held to 10 Hz .. 0.475 sr here only; the record's cutoff keeps what
 * was set. Infinities fall into the limits. NaN fails every comparison and
 * is held at the upper limit: there the poles lie furthest inside the unit
 * circle, where the direct-form recursion is best conditioned, and a lost
 * frequency leaves the high band nearly silent instead of sending the whole
 * spectrum, bass included, to a high-frequency feed. The state follows the
 * new coefficients when the next vector runs (bandsplit_carry). */
static void bandsplit_coeff(t_bandsplit *x, double f)
{
    const double twopi = 6.283185307179586;
    const double pi = 3.141592653589793;
    const double sqrt2x2 = 2.8284271247461903;
    const double sqrt2x4 = 5.656854249492381;
    const double top = 0.475 * x->sr;

    if (bandsplit_made_for(x, f))
        return;
    x->set_f = f;
    x->set_sr = x->sr;
    x->set_valid = true;

    if (f < 10.0)
        f = 10.0;
    if (!(f <= top))
        f = top;

    const double t = tan(pi * f / x->sr);
    if (t != x->tangent) {
        x->tangent = t;
        x->half = bandsplit_half_of(x->band, t);
    }

    const double W = twopi * f;
    const double K = W / t;
    const double W2 = pow(W, 2.0), W3 = pow(W, 3.0), W4 = pow(W, 4.0);
    const double K2 = pow(K, 2.0), K3 = pow(K, 3.0), K4 = pow(K, 4.0);
    const double D = K4 + sqrt2x2 * W * K3 + 4.0 * W2 * K2 + sqrt2x2 * W3 * K + W4;

    if (x->band == 0) {
        x->a0 = W4 / D;
        x->a1 = 4.0 * W4 / D;
        x->a2 = 6.0 * W4 / D;
        x->a3 = 4.0 * W4 / D;
        x->a4 = W4 / D;
    } else {
        x->a0 = K4 / D;
        x->a1 = -4.0 * K4 / D;
        x->a2 = 6.0 * K4 / D;
        x->a3 = -4.0 * K4 / D;
        x->a4 = K4 / D;
    }
    x->b1 = (4.0 * W4 + sqrt2x4 * W3 * K - sqrt2x4 * W * K3 - 4.0 * K4) / D;
    x->b2 = (6.0 * W4 - 8.0 * W2 * K2 + 6.0 * K4) / D;
    x->b3 = (4.0 * W4 - sqrt2x4 * W3 * K + sqrt2x4 * W * K3 - 4.0 * K4) / D;
    x->b4 = (W4 - sqrt2x2 * W3 * K + 4.0 * W2 * K2 - sqrt2x2 * W * K3 + K4) / D;
}

/* The nine weights, a0 .. a4 then b1 .. b4. */
struct bandsplit_weights {
    double a0, a1, a2, a3, a4, b1, b2, b3, b4;
};

/* One sample: y = a0 x + a1 x1 + a2 x2 + a3 x3 + a4 x4 - b1 y1 - b2 y2 -
 * b3 y3 - b4 y4, summed left to right in double; the state keeps y
 * unrounded. */
static inline __attribute__((always_inline)) double bandsplit_tick(const bandsplit_weights &k, double xn,
                                                                   bandsplit_state &s)
{
    const double yn = k.a0 * xn + k.a1 * s.x[0] + k.a2 * s.x[1] + k.a3 * s.x[2] + k.a4 * s.x[3]
                      - k.b1 * s.y[0] - k.b2 * s.y[1] - k.b3 * s.y[2] - k.b4 * s.y[3];
    s.x[3] = s.x[2], s.x[2] = s.x[1], s.x[1] = s.x[0], s.x[0] = xn;
    s.y[3] = s.y[2], s.y[2] = s.y[1], s.y[1] = s.y[0], s.y[0] = yn;
    return yn;
}

/* A chunk whose state or output ended not finite, run again from s0 as it
 * ran up to the first sample whose output is not finite; there an input
 * that is not finite counts as silence, and an output that still is not
 * finite goes out as 0, the recursion starting again from silence. */
__attribute__((noinline, cold)) static void bandsplit_mend(const bandsplit_weights &k, bandsplit_state &s,
                                                           const float *in, float *out, long m)
{
    for (long i = 0; i < m; i++) {
        const bandsplit_state before = s;
        double y = bandsplit_tick(k, in[i], s);
        if (!std::isfinite((float)y)) {
            s = before;
            y = bandsplit_tick(k, guard::finite_or_zero(in[i]), s);
            if (!std::isfinite((float)y)) {
                s = bandsplit_state{{0, 0, 0, 0}, {0, 0, 0, 0}};
                y = 0.0;
            }
        }
        out[i] = (float)y;
    }
}

/* A loud chunk after a change: run again through two cascaded
 * state-variable sections of the set in use, from where the shadow stands
 * or, when it starts now, from the state s0 read as the two sections'
 * (bandsplit_inner); a runaway chunk takes the shadow's output, and the
 * recursion goes on from its last inputs and outputs. */
__attribute__((noinline, cold)) static void bandsplit_shadow(t_bandsplit *x, const bandsplit_state &s0,
                                                             bandsplit_state &s, const bandsplit_state &seed,
                                                             const t_bandsplit_half &seed_half, const float *in,
                                                             float *out, long m, float out_peak, float level, bool slow)
{
    const t_bandsplit_half h = x->half;
    const guard::Svf f = guard::svf_of(h.n0, h.n1, h.n2, h.d1, h.d2);
    double u[2] = {0.0, 0.0}, f0, f1;
    if (!x->watch.shadow) {
        /* the state read through the sections it ran on: through the new
         * ones it would only replay the recursion's own transient */
        const t_bandsplit_half &o = seed_half;
        const guard::Svf g = guard::svf_of(o.n0, o.n1, o.n2, o.d1, o.d2);
        bandsplit_inner(o, seed.x, seed.y, &u[0], &u[1]);
        if (!(std::isfinite(u[0]) && std::isfinite(u[1])))
            u[0] = u[1] = 0.0;
        guard::free_response(o.n1, o.n2, o.d1, o.d2, seed.x[0], seed.x[1], u[0], u[1], &f0, &f1);
        guard::svf_state(g, f0, f1, x->ic);
        guard::free_response(o.n1, o.n2, o.d1, o.d2, u[0], u[1], seed.y[0], seed.y[1], &f0, &f1);
        guard::svf_state(g, f0, f1, x->ic + 2);
        x->watch.shadow = true;
        x->shadow_u[0] = u[0], x->shadow_u[1] = u[1];
        x->shadow_y[0] = seed.y[0], x->shadow_y[1] = seed.y[1];
    }
    u[0] = x->shadow_u[0], u[1] = x->shadow_u[1];
    float buf[guard::kMaxChunk];
    double ys[2] = {x->shadow_y[0], x->shadow_y[1]};
    float peak = 0.0f;
    for (long i = 0; i < m; i++) {
        const double un = guard::svf_step(f, in[i], x->ic);
        const double yn = guard::svf_step(f, un, x->ic + 2);
        buf[i] = (float)yn;
        const float a = std::fabs(buf[i]); /* a NaN counts as past the float range */
        peak = a > peak ? a : std::isnan(a) ? INFINITY
                                            : peak;
        u[1] = u[0], u[0] = un;
        ys[1] = ys[0], ys[0] = yn;
    }
    x->shadow_u[0] = u[0], x->shadow_u[1] = u[1];
    x->shadow_y[0] = ys[0], x->shadow_y[1] = ys[1];
    if (!(peak <= FLT_MAX)) { /* past the float range: the shadow starts again when it is needed */
        x->watch.shadow = false;
        return;
    }
    if (!guard::shadow_verdict(x->watch, out_peak, peak, m, x->sr, level, slow))
        return;
    memcpy(out, buf, (size_t)m * sizeof(float));
    bandsplit_state t = s0;
    for (long i = 0; i < m; i++)
        t.x[3] = t.x[2], t.x[2] = t.x[1], t.x[1] = t.x[0], t.x[0] = in[i];
    t.y[0] = ys[0], t.y[1] = ys[1];
    bandsplit_store(x, t);
    bandsplit_rebuild(x, h, u[0], u[1]);
    s = bandsplit_load(x);
}

/* One vector on the coefficients in the record, in chunks; `read`, when
 * not null, is the state read as the sections of run_t, taken already.
 * Each input sample is read before the output sample of its index is
 * written, so out may be in; there each chunk is written beside it first,
 * so that the slow paths can read the chunk's inputs again. */
static inline __attribute__((always_inline)) void bandsplit_run(t_bandsplit *x, const float *in, float *out,
                                                                long n, const bandsplit_read *read)
{
    /* the tests of a change are made only where there is one */
    const bool changed = x->run_t != x->tangent;
    bool risky = false;
    t_bandsplit_half was{};
    bandsplit_state before{};
    if (changed) {
        const bandsplit_read r = read ? *read : bandsplit_read_of(x);
        const double was_t = x->run_t;
        was = r.was;
        before = bandsplit_load(x);
        bandsplit_carry(x, r);
        const bool quiet = x->x1 == 0 && x->x2 == 0 && x->y1 == 0 && x->y2 == 0 && x->y3 == 0 && x->y4 == 0;
        risky = !quiet && (guard::slow_poles(x->half.d2, x->sr) || guard::big_jump(x->half.d1, x->half.d2, was.d1, was.d2));
        /* a jump by more than 30 times in frequency: the band follows its
         * shadow, two state-variable sections carried through it as the
         * well-behaved crossover carries them, while the watch lasts; the
         * direct-form sections' carry rings more there than the plain
         * recursion does */
        if (!quiet && (x->tangent > 30.0 * was_t || was_t > 30.0 * x->tangent))
            x->watch.follow = true;
    }
    const bandsplit_weights k = {x->a0, x->a1, x->a2, x->a3, x->a4, x->b1, x->b2, x->b3, x->b4};
    bandsplit_state s = bandsplit_load(x);
    for (long j = 0; j < n; j += guard::kMaxChunk) {
        const long m = n - j < guard::kMaxChunk ? n - j : guard::kMaxChunk;
        float buf[guard::kMaxChunk];
        float *o = in == out ? buf : out + j;
        const float *i0 = in + j;
        const bandsplit_state s0 = s;
        guard::Peaks p{0, 0};
        for (long i = 0; i < m; i++) {
            const float xf = i0[i];
            o[i] = (float)bandsplit_tick(k, xf, s);
            p.out = guard::peak_of(p.out, o[i]);
            p.in = guard::peak_of(p.in, xf);
        }
        /* every output finite (a finite y beyond the float range rounds to
         * ±inf on the way out): the bits of a larger |output| stand for inf
         * or NaN, and compared as bits the test waits on no floating-point
         * operation after the chunk (guard::warm_bits) */
        const float out_peak = guard::peak_value(p.out);
        const bool finite = p.out <= 0x7f7fffffu;
        uint32_t level; /* its bits */
        switch (guard::after_chunk(x->watch, x->sr, finite, p.in, p.out, changed && j == 0,
                                   risky && j == 0, m, &level)) {
        case guard::Next::keep:
            break;
        case guard::Next::mend: {
            /* on copies: with its address passed on, the state would stay
             * in memory through the loop too */
            s = s0;
            bandsplit_mend(k, s, i0, o, m);
            float in_peak = 0.0f;
            for (long i = 0; i < m; i++)
                in_peak = std::fmax(in_peak, std::fabs(guard::finite_or_zero(i0[i])));
            guard::after_other(x->watch, in_peak, m, x->sr);
            break;
        }
        case guard::Next::shadow: {
            const bool slow = guard::slow_poles(x->half.d2, x->sr);
            if (changed && j == 0)
                bandsplit_shadow(x, s0, s, before, was, i0, o, m, out_peak, guard::peak_value(level), slow);
            else
                bandsplit_shadow(x, s0, s, s0, x->half, i0, o, m, out_peak, guard::peak_value(level), slow);
            break;
        }
        }
        if (o == buf)
            memcpy(out + j, buf, (size_t)m * sizeof(float));
    }
    bandsplit_store(x, s);
}

/* w: instance, input, output, N. Coefficients as they stand. */
static t_int *bandsplit_perform(t_int *w)
{
    bandsplit_run((t_bandsplit *)w[1], (const float *)w[2], (float *)w[3], (long)w[4], nullptr);
    return w + 5;
}

/* w: instance, input, frequency, output, N. The frequency signal is sampled
 * once per vector, at its first sample, before any output is written. */
static t_int *bandsplit_perform2(t_int *w)
{
    t_bandsplit *x = (t_bandsplit *)w[1];
    const float *freq = (const float *)w[3];
    t_int n = w[5];

    if (n < 1)
        return w + 6;
    /* A frequency that may make a new set: the carry's first half is taken
     * before the set, so that its divisions run beside the tangent's and
     * the weights' instead of after them. */
    const double f = (double)freq[0];
    const bool same = bandsplit_made_for(x, f) && x->run_t == x->tangent;
    bandsplit_read read;
    if (!same)
        read = bandsplit_read_of(x);
    bandsplit_coeff(x, f);
    bandsplit_run(x, (const float *)w[2], (float *)w[4], (long)n, same ? nullptr : &read);
    return w + 6;
}

/* sp: inlet 0, inlet 1, outlet 0. */
static void bandsplit_dsp(t_bandsplit *x, t_signal **sp, short *count)
{
    x->sr = sp[0]->s_sr;
    bandsplit_clear(x);
    if (count[1]) {
        dsp_add(bandsplit_perform2, 5, x, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec, sp[0]->s_n);
    } else {
        bandsplit_coeff(x, x->cutoff);
        dsp_add(bandsplit_perform, 4, x, sp[0]->s_vec, sp[2]->s_vec, sp[0]->s_n);
    }
}

/* At either inlet: the crossover frequency, in effect at once. */
static void bandsplit_float(t_bandsplit *x, double f)
{
    x->cutoff = (float)f;
    bandsplit_coeff(x, f);
}

static void bandsplit_clear(t_bandsplit *x)
{
    x->x1 = x->x2 = x->x3 = x->x4 = 0.0;
    x->y1 = x->y2 = x->y3 = x->y4 = 0.0;
    memset(&x->watch, 0, sizeof x->watch);
}

static void bandsplit_assist(t_bandsplit *x, void *box, long kind, long index, char *text)
{
    (void)x;
    (void)box;
    if (kind == 1) {
        if (index == 0)
            strcpy(text, "(signal) To be filtered");
        else if (index == 1)
            strcpy(text, "(signal/float) crossover freq.");
    } else if (kind == 2) {
        strcpy(text, "(signal) filtered signal");
    }
}

/* [low] [frequency]: see the banner. */
static void *bandsplit_new(t_symbol *s, short argc, t_atom *argv)
{
    (void)s;
    t_bandsplit *x = (t_bandsplit *)newobject(bandsplit_class);
    if (!x)
        return 0;
    z_dsp_setup(&x->x_obj, 2);
    outlet_new(x, "signal");
    x->sr = 44100.0f;
    x->tangent = 0.0;
    x->run_t = 0.0;
    x->set_valid = false;
    bandsplit_clear(x);

    x->band = 1;
    if (argc > 0 && argv[0].a_type == A_SYM) {
        if (argv[0].a_w.w_sym == gensym("low"))
            x->band = 0;
        argc--;
        argv++;
    }
    x->half = bandsplit_half_of(x->band, x->tangent);

    if (argc > 0) {
        if (argv[0].a_type == A_FLOAT) {
            bandsplit_float(x, (double)argv[0].a_w.w_float);
        } else if (argv[0].a_type == A_LONG) {
            bandsplit_float(x, (double)argv[0].a_w.w_long);
        } else {
            error("kv.bandsplit~: illegal argument(s)");
            post("Cutoff frequency set to 80 Hz");
            bandsplit_float(x, 80.0);
        }
    } else {
        bandsplit_float(x, 80.0);
    }
    return x;
}

static void bandsplit_free(t_bandsplit *x)
{
    notify_free(x);
    z_dsp_free(&x->x_obj);
}

__attribute__((visibility("default"))) int main(void)
{
    setup(&bandsplit_class, (method)bandsplit_new, (method)bandsplit_free,
          (long)sizeof(t_bandsplit), 0, A_GIMME, 0);
    addfloat((method)bandsplit_float);
    addmess((method)bandsplit_dsp, "dsp", A_CANT, 0);
    addmess((method)bandsplit_clear, "clear", 0);
    addmess((method)bandsplit_assist, "assist", A_CANT, 0);
    z_add_signalmethod();
    finder_addclass("MSP", "kv.bandsplit~");
    post("kv.bandsplit~: Linkwitz-Riley crossover band, part of the kv collection");
    return 0;
}
