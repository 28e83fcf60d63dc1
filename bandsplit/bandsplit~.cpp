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
 * clears the state as well, so every run starts from silence. Every change
 * of frequency carries the state over as two cascaded sections would hold
 * it (bandsplit_inner, bandsplit_rebuild): the single fourth-order
 * recursion read on through new weights rings even on tiny steps (15 Hz to
 * 15.01 Hz: +25 dB). An output past the bound of the filters' safety
 * policy (sosguard.h) runs the vector again through two cascaded
 * state-variable sections from the state before the change
 * (bandsplit_recover).
 */
#include <algorithm>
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
    double tangent;   /* tan(pi f / sr) of the coefficients in use, for the carry; 0 when new */
    /* the set cache's and the safety policy's own members, after the class's own */
    double set_f; /* the frequency and rate the coefficients were made for, */
    float set_sr; /*   compared by their bits: the same again is not made again */
    bool set_valid;
    t_bandsplit_half half; /* one section at `tangent`, made once for each tangent */
    float level;           /* the input's recent level (sosguard.h) */
    double decay_t;        /* the tangent and vector size `decay` was found for */
    long decay_n;
    float decay;   /* the level's decay over a vector */
    bool carried;  /* the frequency changed since the last vector: */
    double pre_t;  /*   the tangent the state was run on then, */
    double pre[8]; /*   and that state, x1 .. x4, y1 .. y4 */
    long watch;    /* samples left to measure the output after a change of frequency */
    float *spare;  /* a vector's inputs, kept for a recovery when out is in */
    long spare_n;  /* its size, from the last "dsp" */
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

/* The state after an input held at x1 forever for the set in the record:
 * x2 .. x4 = x1, and y1 .. y4 = x1 for the low band (DC gain 1), 0 for the
 * high band (DC gain 0). The output from there is the band's response to
 * an input bounded by the real one, within the band's gain. */
static void bandsplit_restart(t_bandsplit *x)
{
    const double y = x->band == 0 ? x->x1 : 0.0;
    x->x2 = x->x3 = x->x4 = x->x1;
    x->y1 = x->y2 = x->y3 = x->y4 = y;
}

/* The carry's routines are inlined into the coefficient routine, so that
 * a change of frequency makes no calls but the tangent's and the powers'. */
#define CARRY_INLINE static inline __attribute__((always_inline))

/* One Butterworth section of the band for the tangent t = tan(pi f / sr),
 * normalised to a leading denominator weight of 1: n0 + n1 z^-1 + n2 z^-2
 * over 1 + d1 z^-1 + d2 z^-2. The band's recursion is this section squared
 * (bandsplit_half_of). */

CARRY_INLINE t_bandsplit_half bandsplit_half_of(short band, double t)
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

/* A change of frequency carries the state over to the new set.
 * The direct-form outputs y1 .. y4 alone do not carry well: with the poles
 * near z = 1 (low crossovers) the old outputs read through the new weights
 * inject an error that the recursion amplifies by up to 1/tan^4, and a high
 * band swept slowly upwards from 10 Hz rose past 4e4 times its input. Two
 * cascaded sections, u = H x and y = H u, carry well; so the state is read
 * as theirs: u1, u2 (the first section's last outputs) from the old set,
 * where both sections' recurrences hold at the last two samples
 * (bandsplit_inner), then y3, y4 rebuilt so that the new set's recursion
 * continues exactly as the two new sections would from x1, x2, u1, u2, y1,
 * y2 (bandsplit_rebuild). x1 .. x4, y1 and y2 stay. The error this adds is
 * below the recursion's own rounding noise. A state that would not come out
 * finite restarts instead. */

/* u1, u2 of the sections o for the history x[0..3] = x1 .. x4, y[0..3] =
 * y1 .. y4:
 *   u1 + d1 u2 + d2 u3 = p         n0 u1 + n1 u2 + n2 u3 = r
 *   u2 + d1 u3 + d2 u4 = q         n0 u2 + n1 u3 + n2 u4 = s
 * u1 and u4 eliminated, then u2, u3 by Cramer's rule; the determinant is
 * the sections' resultant, nonzero since no pole sits on a zero. */
CARRY_INLINE void bandsplit_inner(const t_bandsplit_half &o, const double *x, const double *y, double *u1, double *u2)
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
CARRY_INLINE void bandsplit_rebuild(t_bandsplit *x, const t_bandsplit_half &h, double u1, double u2)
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

/* u1, u2 of the state x1 .. y4 read as the two sections h (bandsplit_inner). */
static void bandsplit_inner_state(const t_bandsplit *x, const t_bandsplit_half &h, double *u1, double *u2)
{
    const double xs[4] = {x->x1, x->x2, x->x3, x->x4}, ys[4] = {x->y1, x->y2, x->y3, x->y4};
    bandsplit_inner(h, xs, ys, u1, u2);
}

/* The policy's recovery (sosguard.h) for a vector that passed the bound
 * after a change of frequency: the vector run again from the state before
 * the change, read as the old sections' (bandsplit_inner) and continued
 * through two cascaded state-variable sections of the new set, whose
 * energy a change cannot raise. The recursion's state is then the last
 * inputs and outputs, y3 and y4 rebuilt for the new set. */
__attribute__((noinline, cold)) static void bandsplit_recover(t_bandsplit *x, const float *in, float *out, t_int n)
{
    double xs[4], ys[4], u[2], ic1[2], ic2[2], f0, f1;
    memcpy(xs, x->pre, sizeof xs);
    memcpy(ys, x->pre + 4, sizeof ys);
    const t_bandsplit_half o = bandsplit_half_of(x->band, x->pre_t);
    bandsplit_inner(o, xs, ys, &u[0], &u[1]);
    if (!(std::isfinite(u[0]) && std::isfinite(u[1])))
        u[0] = u[1] = 0.0;
    const guard::Svf s1o = guard::svf_of(o.n0, o.n1, o.n2, o.d1, o.d2);
    guard::free_response(o.n1, o.n2, o.d1, o.d2, xs[0], xs[1], u[0], u[1], &f0, &f1);
    guard::svf_state(s1o, f0, f1, ic1);
    guard::free_response(o.n1, o.n2, o.d1, o.d2, u[0], u[1], ys[0], ys[1], &f0, &f1);
    guard::svf_state(s1o, f0, f1, ic2);

    const t_bandsplit_half h = x->half;
    const guard::Svf s1 = guard::svf_of(h.n0, h.n1, h.n2, h.d1, h.d2);
    for (t_int i = 0; i < n; i++) {
        const double xn = in[i];
        const double un = guard::svf_step(s1, xn, ic1);
        const double yn = guard::svf_step(s1, un, ic2);
        out[i] = (float)yn;
        xs[3] = xs[2], xs[2] = xs[1], xs[1] = xs[0], xs[0] = xn;
        u[1] = u[0], u[0] = un;
        ys[1] = ys[0], ys[0] = yn;
    }
    x->x1 = xs[0], x->x2 = xs[1], x->x3 = xs[2], x->x4 = xs[3];
    x->y1 = ys[0], x->y2 = ys[1];
    bandsplit_rebuild(x, h, u[0], u[1]);
}

/* The level's decay over n samples for the set in use: the slowest pole is
 * one section's. */
static float bandsplit_decay(t_bandsplit *x, long n)
{
    if (x->decay_t != x->tangent || x->decay_n != n) {
        x->decay = guard::guard_decay(guard::pole_radius(x->half.d1, x->half.d2), n);
        x->decay_t = x->tangent;
        x->decay_n = n;
    }
    return x->decay;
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
 * spectrum, bass included, to a high-frequency feed. */
static void bandsplit_coeff(t_bandsplit *x, double f)
{
    const double twopi = 6.283185307179586;
    const double pi = 3.141592653589793;
    const double sqrt2x2 = 2.8284271247461903;
    const double sqrt2x4 = 5.656854249492381;
    const double top = 0.475 * x->sr;

    if (x->set_valid && memcmp(&f, &x->set_f, sizeof f) == 0 && memcmp(&x->sr, &x->set_sr, sizeof x->sr) == 0)
        return;
    x->set_f = f;
    x->set_sr = x->sr;
    x->set_valid = true;

    if (f < 10.0)
        f = 10.0;
    if (!(f <= top))
        f = top;

    /* The carry's first half, the state read as the sections in use, is
     * taken before the tangent: its divisions then run beside the new set's
     * instead of after it. */
    double u1, u2;
    bandsplit_inner_state(x, x->half, &u1, &u2);

    const double t = tan(pi * f / x->sr);
    const double was = x->tangent;
    if (t != was && !x->carried) {
        x->carried = true;
        x->pre_t = was;
        /* member by member: a copy through a local array would read it back
         * in 16-byte moves before its 8-byte stores are done */
        x->pre[0] = x->x1;
        x->pre[1] = x->x2;
        x->pre[2] = x->x3;
        x->pre[3] = x->x4;
        x->pre[4] = x->y1;
        x->pre[5] = x->y2;
        x->pre[6] = x->y3;
        x->pre[7] = x->y4;
    }
    x->tangent = t;
    if (t != was) {
        x->half = bandsplit_half_of(x->band, t);
        bandsplit_rebuild(x, x->half, u1, u2);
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

/* y = a0 x + a1 x1 + a2 x2 + a3 x3 + a4 x4 - b1 y1 - b2 y2 - b3 y3 - b4 y4,
 * summed left to right in double; the output is y rounded to float, the
 * state keeps y unrounded. Each input sample is read before the output
 * sample of its index is written, so out may be in.
 *
 * A non-finite input makes y non-finite, and from then on every later y of
 * the vector, since no finite value comes back out of inf or NaN here; so a
 * finite y1 at the end of the vector means the whole vector was clean, and
 * the loop itself stays the plain recurrence. Otherwise the state starts
 * again from silence. Non-finite output samples go out as 0. */
/* Runs the vector again from the state in the record (the one it began
 * with), as the recursion ran it up to the first sample whose output is not
 * finite: there an input that is not finite counts as silence, and an
 * output that still is not finite goes out as 0, the recursion starting
 * again from silence. Leaves the state in the record; returns the largest
 * |input| used and puts the largest |output| in *out_peak. */
__attribute__((noinline, cold)) static float bandsplit_mend(t_bandsplit *x, const float *in, float *out, t_int n,
                                                            float *out_peak)
{
    const double k[9] = {x->a0, x->a1, x->a2, x->a3, x->a4, x->b1, x->b2, x->b3, x->b4};
    double s[8] = {x->x1, x->x2, x->x3, x->x4, x->y1, x->y2, x->y3, x->y4};
    auto tick = [&k](double xn, const double *t) {
        return k[0] * xn + k[1] * t[0] + k[2] * t[1] + k[3] * t[2] + k[4] * t[3]
               - k[5] * t[4] - k[6] * t[5] - k[7] * t[6] - k[8] * t[7];
    };
    float used = 0.0f, peak = 0.0f;
    for (t_int i = 0; i < n; i++) {
        double xn = in[i];
        double yn = tick(xn, s);
        if (!std::isfinite((float)yn)) {
            xn = std::isfinite(in[i]) ? in[i] : 0.0f;
            yn = tick(xn, s);
            if (!std::isfinite((float)yn)) {
                for (double &v : s)
                    v = 0.0;
                xn = yn = 0.0;
            }
        }
        out[i] = (float)yn;
        s[3] = s[2], s[2] = s[1], s[1] = s[0], s[0] = xn;
        s[7] = s[6], s[6] = s[5], s[5] = s[4], s[4] = yn;
        used = std::max(used, (float)std::fabs(xn));
        peak = std::max(peak, std::fabs(out[i]));
    }
    x->x1 = s[0], x->x2 = s[1], x->x3 = s[2], x->x4 = s[3];
    x->y1 = s[4], x->y2 = s[5], x->y3 = s[6], x->y4 = s[7];
    *out_peak = peak;
    return used;
}

static void bandsplit_section(t_bandsplit *x, const float *in, float *out, t_int n)
{
    /* a recovery must read the inputs again: keep them where out is in */
    if (x->carried && in == out && n <= x->spare_n) {
        memcpy(x->spare, in, (size_t)n * sizeof(float));
        in = x->spare;
    }
    const double a0 = x->a0, a1 = x->a1, a2 = x->a2, a3 = x->a3, a4 = x->a4;
    const double b1 = x->b1, b2 = x->b2, b3 = x->b3, b4 = x->b4;
    double x1 = x->x1, x2 = x->x2, x3 = x->x3, x4 = x->x4;
    double y1 = x->y1, y2 = x->y2, y3 = x->y3, y4 = x->y4;

    guard::Peaks p{0, 0}; /* largest |x| and |y| as float, beside the recurrence's own chain */

    for (t_int i = 0; i < n; i++) {
        const float xf = in[i]; /* read before out[i] is written: out may be in */
        const double xn = xf;
        const double yn = a0 * xn + a1 * x1 + a2 * x2 + a3 * x3 + a4 * x4
                          - b1 * y1 - b2 * y2 - b3 * y3 - b4 * y4;
        out[i] = (float)yn;
        p.out = guard::peak_of(p.out, out[i]);
        p.in = guard::peak_of(p.in, xf);
        x4 = x3;
        x3 = x2;
        x2 = x1;
        x1 = xn;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = yn;
    }

    /* a finite y beyond the float range also rounds to ±inf on the way out */
    float peak = guard::peak_value(p.out), in_peak = guard::peak_value(p.in);
    if ((!(peak <= FLT_MAX) || !std::isfinite(y1)) && in != out) {
        /* run again from the state the vector began with, mending the
         * sample that is not finite where it appears */
        in_peak = bandsplit_mend(x, in, out, n, &peak);
        x1 = x->x1, x2 = x->x2, x3 = x->x3, x4 = x->x4;
        y1 = x->y1, y2 = x->y2, y3 = x->y3, y4 = x->y4;
    }
    if (!(peak <= FLT_MAX) || !std::isfinite(y1))
        for (t_int i = 0; i < n; i++)
            if (!std::isfinite(out[i]))
                out[i] = 0.0f;

    if (std::isfinite(y1)) {
        x->x1 = x1;
        x->x2 = x2;
        x->x3 = x3;
        x->x4 = x4;
        x->y1 = y1;
        x->y2 = y2;
        x->y3 = y3;
        x->y4 = y4;
        const float level = guard::guard_level(x->level, in_peak);
        /* a crossover whose frequency holds cannot run away: the bound is
         * measured for 50 ms after a change of frequency or a rerun */
        bool silent = true; /* a change under a state of silence has nothing to pump */
        for (double v : x->pre)
            silent = silent && v == 0.0;
        if (x->carried && !silent)
            x->watch = (long)(0.05 * (double)x->sr) + 1;
        const bool watched = x->watch > 0;
        if (watched)
            x->watch -= (long)n;
        if (watched && guard::guard_trips(peak, level)) {
            x->watch = (long)(0.05 * (double)x->sr) + 1;
            if (x->carried && (in != out || in == x->spare))
                bandsplit_recover(x, in, out, n);
            float again = 0.0f;
            for (t_int i = 0; i < n; i++)
                again = std::max(again, std::fabs(out[i]));
            if (guard::guard_trips(again, level) || !std::isfinite(x->y1)) {
                guard::hold_to(out, n, guard::kBound * level);
                guard::zero_non_finite(out, n);
                bandsplit_restart(x);
            }
        }
        const float decayed = level * bandsplit_decay(x, (long)n);
        x->level = decayed > in_peak ? decayed : in_peak;
    } else {
        bandsplit_clear(x);
    }
    x->carried = false;
}

/* w: instance, input, output, N. Coefficients as they stand. */
static t_int *bandsplit_perform(t_int *w)
{
    t_bandsplit *x = (t_bandsplit *)w[1];
    const float *in = (const float *)w[2];
    float *out = (float *)w[3];
    t_int n = w[4];

    bandsplit_section(x, in, out, n);
    return w + 5;
}

/* w: instance, input, frequency, output, N. The frequency signal is sampled
 * once per vector, at its first sample, before any output is written. */
static t_int *bandsplit_perform2(t_int *w)
{
    t_bandsplit *x = (t_bandsplit *)w[1];
    const float *in = (const float *)w[2];
    const float *freq = (const float *)w[3];
    float *out = (float *)w[4];
    t_int n = w[5];

    if (n > 0)
        bandsplit_coeff(x, (double)freq[0]);
    bandsplit_section(x, in, out, n);
    return w + 6;
}

/* sp: inlet 0, inlet 1, outlet 0. */
static void bandsplit_dsp(t_bandsplit *x, t_signal **sp, short *count)
{
    x->sr = sp[0]->s_sr;
    bandsplit_clear(x);
    if (x->spare_n < sp[0]->s_n) {
        float *spare = (float *)sysmem_newptr((long)(sp[0]->s_n * sizeof(float)));
        if (spare) {
            sysmem_freeptr(x->spare);
            x->spare = spare;
            x->spare_n = sp[0]->s_n;
        }
    }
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
    x->level = 0.0f;
    x->carried = false;
    x->watch = 0;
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
    x->set_valid = false;
    x->decay_t = -1.0;
    x->decay_n = -1;
    x->spare = NULL;
    x->spare_n = 0;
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
    sysmem_freeptr(x->spare);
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
