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
 * is held where the coefficients round to zero: silence, what a lowpass
 * at 0 Hz passes. One at or above sr/2 is held at 0.495·sr.
 */
#include <math.h>
#include <string.h>

#include "ext.h"
#include "sos.h"
#include "z_dsp.h"

typedef struct _flatlow {
    t_pxobject x_obj;
    float cutoff; /* Hz, used while no signal drives inlet 1 */
    float sr;     /* Hz, from the last "dsp" */
    float x1;     /* previous input sample */
    float x2;     /* input sample before x1 */
    float y1;     /* previous output sample */
    float y2;     /* output sample before y1 */
    short quality; /* signal cutoff: 1 interpolated, 2 per sample, else per vector */
} t_flatlow;

/* c is kept for its own sake; the recurrence uses a0 .. b2 */
typedef struct _flatlow_coeffs {
    float c, a0, a1, a2, b1, b2;
} t_flatlow_coeffs;

static t_class *flatlow_class;

/* edges of the tangent's argument π·fc/sr (see hold_inside) */
static const double flatlow_edge_low = sos::kPi * 1e-30;
static const double flatlow_edge_high = sos::kPi * 0.495;
static float sqrt2; /* √2 rounded to single precision, 1.41421354 */

static void flatlow_coeff(t_flatlow *x, t_flatlow_coeffs *k, float fc) {
    double w = sos::hold_inside((double)fc / (double)x->sr * sos::kPi, flatlow_edge_low, flatlow_edge_high);
    k->c = (float)(1.0 / tan(w));
    double c = k->c, s2 = sqrt2;
    k->a0 = (float)(1.0 / (1.0 + s2 * c + c * c));
    k->a1 = (float)(2.0 * k->a0);
    k->a2 = k->a0;
    k->b1 = (float)(2.0 * k->a0 * (1.0 - c * c));
    k->b2 = (float)(k->a0 * (1.0 - s2 * c + c * c));
}

/* cutoff from the record, once a vector */
static t_int *flatlow_perform1(t_int *w) {
    t_flatlow *x = (t_flatlow *)w[1];
    float *in = (float *)w[2];
    float *out = (float *)w[3];
    long n = (long)w[4];
    t_flatlow_coeffs k;
    flatlow_coeff(x, &k, x->cutoff);
    sos::State s = sos::load(x);
    sos::run_fixed(k, s, in, out, n);
    sos::settle(s, out, n);
    sos::store(x, s);
    return w + 5;
}

/* cutoff from the signal at inlet 1, followed as "quality" says */
static t_int *flatlow_perform2(t_int *w) {
    t_flatlow *x = (t_flatlow *)w[1];
    float *in = (float *)w[2];
    float *cut = (float *)w[3];
    float *out = (float *)w[4];
    long n = (long)w[5];
    sos::State s = sos::load(x);
    sos::run_driven<t_flatlow_coeffs>(
        x->quality, [x, cut](t_flatlow_coeffs &k, long i) { flatlow_coeff(x, &k, cut[i]); },
        sos::step_by_division, s, in, out, n);
    sos::settle(s, out, n);
    sos::store(x, s);
    return w + 6;
}

static void flatlow_dsp(t_flatlow *x, t_signal **sp, short *count) {
    if (count[1])
        dsp_add(flatlow_perform2, 5, x, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec, sp[0]->s_n);
    else
        dsp_add(flatlow_perform1, 4, x, sp[0]->s_vec, sp[2]->s_vec, sp[0]->s_n);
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
    z_dsp_setup(&x->x_obj, 2);
    outlet_new(x, "signal");
    x->cutoff = 10000.0f;
    if (argc > 0) {
        if (argv[0].a_type == A_FLOAT)
            flatlow_cutoff(x, argv[0].a_w.w_float);
        else if (argv[0].a_type == A_LONG)
            flatlow_cutoff(x, (double)argv[0].a_w.w_long);
        else {
            error("kv.flatlow~: illegal argument(s)");
            post("Cutoff frequency set to 10000 Hz");
        }
    }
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
