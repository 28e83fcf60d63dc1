/* kv.flatnotch~ -- second-order Butterworth band-reject (notch) filter.
 *
 * Bilinear transform of the band B = f/Q around the centre f:
 * c = tan(π·B/sr), d = 2·cos(2π·f/sr),
 *   H(z) = a0·(1 − d·z⁻¹ + z⁻²) / (1 + b1·z⁻¹ + b2·z⁻²), b1 = a1 = −a0·d,
 * zeros on the unit circle at the centre; gain 1 at 0 Hz and sr/2.
 *
 * inlet 0   signal   the audio to filter (numbers here are ignored)
 * inlet 1   signal, float or int: centre frequency in Hz
 * inlet 2   signal, float or int: Q, the centre over the bandwidth
 * outlet 0  signal   the filtered audio
 *
 * With a signal at inlet 1 or 2, "quality" picks how the coefficients
 * follow it: 1 interpolated across each vector, 2 every sample, else once
 * a vector. The filter's memory survives "dsp"; only "clear" zeroes it.
 * The object browser files the class as "kv.t_flatnotch~".
 *
 * The design holds for 0 < B < sr/2 and 0 < f < sr/2. A bandwidth at or
 * below 0 Hz (or NaN) acts as 1.5e-7·sr, one at or past sr/2 as 0.495·sr;
 * a centre that is not finite as sr/4. Settings whose 32-bit set strays
 * from the design (centres within a few tens of Hz of 0 or sr/2, bands of
 * a few Hz, sets that round unstable) run in the design's precise form
 * (sos.h), and changes of parameters are watched for runaways
 * (sosguard.h).
 */
#include <math.h>
#include <string.h>

#include "ext.h"
#include "records.h"
#include "filterargs.h"
#include "sos.h"
#include "sosdsp.h"
#include "z_dsp.h"

/* c and d are kept for their own sake; a2 = a0 and b1 = a1. Aligned to 16
 * bytes, so that a copy of a set is two whole 16-byte moves (seven floats
 * copied as two overlapping ones stall the load that reads them back). */
typedef struct alignas(16) _flatnotch_coeffs {
    float c, d, a0, a1, a2, b1, b2;
    bool near; /* its poles crowd the unit circle */
    bool off;  /* it strays from its design: the precise form runs it */
} t_flatnotch_coeffs;

typedef struct _flatnotch {
    t_pxobject x_obj;
    float center;                       /* Hz, used while no signal drives inlet 1 */
    float sr;                           /* Hz, from the last "dsp" */
    float q;                            /* centre over bandwidth, used while no signal drives inlet 2 */
    float x1;                           /* previous input sample */
    float x2;                           /* input sample before x1 */
    float y1;                           /* previous output sample */
    float y2;                           /* output sample before y1 */
    short quality;                      /* parameter signals: 1 interpolated, 2 per sample, else per vector */
    sos::Core<t_flatnotch_coeffs> core; /* the policy's and the set cache's own state (sos.h: the record contract) */
} t_flatnotch;

KV_BAND_RECORD(t_flatnotch);

static t_class *flatnotch_class;

/* The set for the argument wb, 0 < wb < π/2, and the centre term d. */
template <class K>
SOS_INLINE static void flatnotch_set(K *k, double wb, double d) {
    k->c = tan(wb);
    k->d = d;
    k->a0 = (1.0 / ((double)k->c + 1.0));
    k->a1 = (-(double)k->a0 * (double)k->d);
    k->a2 = k->a0;
    k->b1 = k->a1;
    k->b2 = ((double)k->a0 * (1.0 - (double)k->c));
}

/* The design passes 0 Hz and sr/2 with gain 1. */
static bool flatnotch_keeps(t_flatnotch_coeffs k, double) {
    return guard::within_1db(guard::set_gain(k.a0, k.a1, k.a2, k.b1, k.b2, 0.0), 1.0) &&
           guard::within_1db(guard::set_gain(k.a0, k.a1, k.a2, k.b1, k.b2, sos::kPi), 1.0);
}

SOS_INLINE static void flatnotch_coeff(t_flatnotch *x, t_flatnotch_coeffs *k, float f, float q) {
    sos::band_coeff(k, f, q, x->sr, flatnotch_set<t_flatnotch_coeffs>, flatnotch_keeps);
}

/* The exact set of the same parameters: the set's routine in double
 * precision, its centre held off 0 and sr/2 (sos::exact_band_terms). */
static sos::Exact flatnotch_exact(t_flatnotch *x, float f, float q) {
    return sos::band_exact(f, q, x->sr, flatnotch_set<sos::ExactSet>, sos::bandreject_svf);
}

/* centre and Q from the record, once a vector */
static t_int *flatnotch_perform1(t_int *w) {
    t_flatnotch *x = (t_flatnotch *)w[1];
    sos::run_numbers<t_flatnotch_coeffs>(x, flatnotch_coeff, flatnotch_exact, x->center, x->q, (float *)w[2], (float *)w[3], (long)w[4]);
    return w + 5;
}

/* One vector with the centre from cf and Q from qf where given (not null),
 * else from the record; interpolated steps are (end − start)·(1/(n − 1)). Inlined into each
 * perform routine, so that a parameter without a signal is known there. */
SOS_INLINE static void flatnotch_signals(t_flatnotch *x, const float *in, const float *cf, const float *qf, float *out,
                                         long n) {
    sos::run_signals<t_flatnotch_coeffs>(x, flatnotch_coeff, flatnotch_exact, sos::step_by_reciprocal, x->center, x->q, in, cf, qf, out, n);
}

/* centre from its signal, Q from the record */
static t_int *flatnotch_perform2(t_int *w) {
    flatnotch_signals((t_flatnotch *)w[1], (float *)w[2], (float *)w[3], NULL, (float *)w[4], (long)w[5]);
    return w + 6;
}

/* centre from the record, Q from its signal */
static t_int *flatnotch_perform3(t_int *w) {
    flatnotch_signals((t_flatnotch *)w[1], (float *)w[2], NULL, (float *)w[3], (float *)w[4], (long)w[5]);
    return w + 6;
}

/* centre and Q from their signals */
static t_int *flatnotch_perform4(t_int *w) {
    flatnotch_signals((t_flatnotch *)w[1], (float *)w[2], (float *)w[3], (float *)w[4], (float *)w[5], (long)w[6]);
    return w + 7;
}

/* signal records: inlets 0 (audio), 1 (centre), 2 (Q), then outlet 0.
 * The state carries over from the previous run. */
static void flatnotch_dsp(t_flatnotch *x, t_signal **sp, short *count) {
    sos::add_band_perform(x, sp, count, flatnotch_perform1, flatnotch_perform2, flatnotch_perform3, flatnotch_perform4);
    x->sr = sp[0]->s_sr;
}

static void flatnotch_center(t_flatnotch *x, double value) { x->center = (float)value; }

static void flatnotch_q(t_flatnotch *x, double value) { x->q = (float)value; }

static void flatnotch_float(t_flatnotch *x, double value) {
    if (x->x_obj.z_in == 1)
        flatnotch_center(x, value);
    else if (x->x_obj.z_in == 2)
        flatnotch_q(x, value);
}

static void flatnotch_int(t_flatnotch *x, t_int32 value) { flatnotch_float(x, (double)value); }

static void flatnotch_clear(t_flatnotch *x) {
    x->x1 = x->x2 = x->y1 = x->y2 = 0.0f;
    sos::core_clear(&x->core);
}

/* the low 16 bits of n */
static void flatnotch_quality(t_flatnotch *x, t_int32 n) { x->quality = (short)n; }

static void flatnotch_assist(t_flatnotch *x, void *box, long kind, long index, char *text) {
    (void)x;
    (void)box;
    if (kind == 1 && index == 0)
        strcpy(text, "(Signal) To be band reject filtered");
    else if (kind == 1 && index == 1)
        strcpy(text, "(Signal/float/int) Center freq.");
    else if (kind == 1 && index == 2)
        strcpy(text, "(Signal/float/int) Q");
    else if (kind == 2)
        strcpy(text, "(Signal) Band reject filtered");
}

/* arguments: centre (default 55), then Q (default 100); more are ignored.
 * The errors carry the browser name "kv.t_flatnotch~". */
static void *flatnotch_new(t_symbol *s, short argc, t_atom *argv) {
    (void)s;
    t_flatnotch *x = (t_flatnotch *)newobject(flatnotch_class);
    if (!x) return NULL;
    sos::core_init(&x->core);
    z_dsp_setup(&x->x_obj, 3);
    outlet_new(x, "signal");
    double center, q;
    filterargs_band("kv.t_flatnotch~", 55, 100, argc, argv, &center, &q);
    flatnotch_center(x, center);
    flatnotch_q(x, q);
    x->sr = 44100.0f;
    flatnotch_clear(x);
    flatnotch_quality(x, 0);
    return x;
}

static void flatnotch_free(t_flatnotch *x) {
    notify_free(x);
    z_dsp_free(&x->x_obj);
}

__attribute__((visibility("default"))) int main(void) {
    setup(&flatnotch_class, (method)flatnotch_new, (method)flatnotch_free, sizeof(t_flatnotch), 0, A_GIMME, 0);
    addfloat((method)flatnotch_float);
    addint((method)flatnotch_int);
    addmess((method)flatnotch_quality, "quality", A_DEFLONG, 0);
    addmess((method)flatnotch_dsp, "dsp", A_CANT, 0);
    addmess((method)flatnotch_clear, "clear", 0);
    addmess((method)flatnotch_assist, "assist", A_CANT, 0);
    z_add_signalmethod();
    finder_addclass("MSP", "kv.t_flatnotch~");
    post("kv.flatnotch~: Butterworth band-reject, part of the kv collection");
    return 0;
}
