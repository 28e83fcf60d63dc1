/* kv.flatlow~ -- second-order Butterworth lowpass.
 *
 * Bilinear transform with prewarping: c = 1 / tan(π·fc/sr),
 *   H(z) = a0·(1 + 2z⁻¹ + z⁻²) / (1 + b1·z⁻¹ + b2·z⁻²).
 *
 * inlet 0   signal   the audio to filter (numbers here are ignored)
 * inlet 1   signal, float or int: cutoff in Hz
 * outlet 0  signal   the filtered audio
 *
 * With a cutoff signal, "quality" picks how the coefficients follow it:
 * 1 interpolated across each vector, 2 every sample, else once a vector.
 * The design holds for 0 < fc < sr/2. A cutoff at or below 0 Hz (or NaN)
 * acts as 1e-4·sr, one at or above sr/2 as 0.495·sr. Cutoffs whose
 * 32-bit set strays from the design (the lowest few tens of Hz, the last
 * few Hz below sr/2) run in the design's precise form (sos.h), and changes
 * of cutoff are watched for runaways (sosguard.h).
 */
#include <math.h>
#include <string.h>

#include "ext.h"
#include "records.h"
#include "filterargs.h"
#include "sos.h"
#include "sosdsp.h"
#include "z_dsp.h"

/* c is kept for its own sake; the recurrence uses a0 .. b2. Aligned to 16
 * bytes, so that a copy of a set is two whole 16-byte moves. */
typedef struct alignas(16) _flatlow_coeffs {
    float c, a0, a1, a2, b1, b2;
    bool near; /* its poles crowd the unit circle */
    bool off;  /* it strays from its design: the precise form runs it */
} t_flatlow_coeffs;

typedef struct _flatlow {
    t_pxobject x_obj;
    float cutoff;                     /* Hz, used while no signal drives inlet 1 */
    float sr;                         /* Hz, from the last "dsp" */
    float x1;                         /* previous input sample */
    float x2;                         /* input sample before x1 */
    float y1;                         /* previous output sample */
    float y2;                         /* output sample before y1 */
    short quality;                    /* signal cutoff: 1 interpolated, 2 per sample, else per vector */
    sos::Core<t_flatlow_coeffs> core; /* the policy's and the set cache's own state (sos.h: the record contract) */
} t_flatlow;

KV_CUTOFF_RECORD(t_flatlow);

static t_class *flatlow_class;
static float sqrt2; /* √2 rounded to single precision, 1.41421354 */

/* Edges of the tangent's argument π·fc/sr. At or below 0 Hz (and NaN) the
 * argument is held at 1e-4·sr, where the lowpass passes nearly nothing but
 * the input's slowest drift, and its memory fades out instead of being cut
 * off. At or above sr/2 it is held at 0.495·sr, where 1 − b1 + b2 =
 * 4c²·a0 ≈ 1e-3 keeps the poles clear of z = −1. */
static const double flatlow_edge_low = sos::kPi * 1e-4;
static const double flatlow_edge_high = sos::kPi * 0.495;

/* The set for the argument w, 0 < w < π/2. */
template <class K>
SOS_INLINE static void flatlow_set(K *k, double w) {
    k->c = (1.0 / tan(w));
    double c = k->c, s2 = sqrt2;
    k->a0 = (1.0 / (1.0 + s2 * c + c * c));
    k->a1 = (2.0 * k->a0);
    k->a2 = k->a0;
    k->b1 = (2.0 * k->a0 * (1.0 - c * c));
    k->b2 = (k->a0 * (1.0 - s2 * c + c * c));
}

/* The design passes 0 Hz with gain 1 and its cutoff 2w with gain 1/√2 (radians a sample). */
static bool flatlow_keeps(t_flatlow_coeffs k, double w) {
    return guard::within_1db(guard::set_gain(k.a0, k.a1, k.a2, k.b1, k.b2, 0.0), 1.0) &&
           guard::within_1db(guard::set_gain(k.a0, k.a1, k.a2, k.b1, k.b2, 2.0 * w), 0.7071067811865476);
}

SOS_INLINE static void flatlow_coeff(t_flatlow *x, t_flatlow_coeffs *k, float fc) {
    sos::cutoff_coeff(k, fc, x->sr, flatlow_edge_low, flatlow_edge_high, flatlow_set<t_flatlow_coeffs>, flatlow_keeps);
}

/* the coefficient routine as the drivers call it: (record, set, cutoff, unused) */
SOS_INLINE static void flatlow_coeff2(t_flatlow *x, t_flatlow_coeffs *k, float fc, float) { flatlow_coeff(x, k, fc); }

/* The exact set of the same cutoff: the set's routine in double precision. */
static sos::Exact flatlow_exact(t_flatlow *x, float fc, float) {
    return sos::cutoff_exact(fc, x->sr, flatlow_edge_low, flatlow_edge_high, flatlow_set<sos::ExactSet>, sos::lowpass_svf);
}

/* cutoff from the record, once a vector */
static t_int *flatlow_perform1(t_int *w) {
    t_flatlow *x = (t_flatlow *)w[1];
    sos::run_numbers<t_flatlow_coeffs>(x, flatlow_coeff2, flatlow_exact, x->cutoff, 0.0f, (float *)w[2], (float *)w[3], (long)w[4]);
    return w + 5;
}

/* cutoff from the signal at inlet 1, followed as "quality" says */
static t_int *flatlow_perform2(t_int *w) {
    t_flatlow *x = (t_flatlow *)w[1];
    sos::run_signals<t_flatlow_coeffs>(x, flatlow_coeff2, flatlow_exact, sos::step_by_division, x->cutoff, 0.0f, (float *)w[2],
                                       (float *)w[3], NULL, (float *)w[4], (long)w[5]);
    return w + 6;
}

static void flatlow_dsp(t_flatlow *x, t_signal **sp, short *count) {
    sos::add_cutoff_perform(x, sp, count, flatlow_perform1, flatlow_perform2);
    x->sr = sp[0]->s_sr;
}

static void flatlow_cutoff(t_flatlow *x, double value) { x->cutoff = (float)value; }

static void flatlow_float(t_flatlow *x, double value) {
    if (x->x_obj.z_in != 0) flatlow_cutoff(x, value);
}

static void flatlow_int(t_flatlow *x, t_int32 value) {
    if (x->x_obj.z_in != 0) flatlow_cutoff(x, (double)value);
}

static void flatlow_quality(t_flatlow *x, t_int32 n) { x->quality = (short)n; }

static void flatlow_clear(t_flatlow *x) {
    x->x1 = x->x2 = x->y1 = x->y2 = 0.0f;
    sos::core_clear(&x->core);
}

static void flatlow_assist(t_flatlow *x, void *box, long kind, long index, char *text) {
    (void)x;
    (void)box;
    if (kind == 1 && index == 0)
        strcpy(text, "(Signal) To be low pass filtered");
    else if (kind == 1 && index == 1)
        strcpy(text, "(Signal/float/int) cutoff freq.");
    else if (kind == 2)
        strcpy(text, "(Signal) low pass filtered");
}

static void *flatlow_new(t_symbol *s, short argc, t_atom *argv) {
    (void)s;
    t_flatlow *x = (t_flatlow *)newobject(flatlow_class);
    if (!x) return NULL;
    sos::core_init(&x->core);
    z_dsp_setup(&x->x_obj, 2);
    outlet_new(x, "signal");
    double cutoff;
    filterargs_cutoff("kv.flatlow~", 10000, argc, argv, &cutoff);
    flatlow_cutoff(x, cutoff);
    x->sr = 44100.0f;
    flatlow_clear(x);
    x->quality = 0;
    return x;
}

static void flatlow_free(t_flatlow *x) {
    notify_free(x);
    z_dsp_free(&x->x_obj);
}

__attribute__((visibility("default"))) int main(void) {
    setup(&flatlow_class, (method)flatlow_new, (method)flatlow_free, sizeof(t_flatlow), 0, A_GIMME, 0);
    addfloat((method)flatlow_float);
    addint((method)flatlow_int);
    addmess((method)flatlow_quality, "quality", A_DEFLONG, 0);
    addmess((method)flatlow_dsp, "dsp", A_CANT, 0);
    addmess((method)flatlow_clear, "clear", 0);
    addmess((method)flatlow_assist, "assist", A_CANT, 0);
    z_add_signalmethod();
    finder_addclass("MSP", "kv.flatlow~");
    sqrt2 = (float)sqrt(2.0);
    post("kv.flatlow~: Butterworth lowpass, part of the kv collection");
    return 0;
}
