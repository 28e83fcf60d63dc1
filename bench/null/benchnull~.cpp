/* kv.benchnull~ -- a class that does nothing, for the performance suite:
 * through it the benchmarks time the host's own part of a call, the
 * dispatch of a number or a bang and one perform call per vector.
 *
 * inlet 0   signal; a bang here is taken and ignored
 * inlet 1   signal; a float or an int here is stored
 * outlet 0  signal, never written
 */
#include "ext.h"
#include "z_dsp.h"

typedef struct _benchnull {
    t_pxobject x_obj;
    float value; /* the last number received */
} t_benchnull;

static t_class *benchnull_class;

/* w: instance, input, output, N; touches nothing */
static t_int *benchnull_perform(t_int *w) { return w + 5; }

static void benchnull_dsp(t_benchnull *x, t_signal **sp, short *count) {
    (void)count;
    dsp_add(benchnull_perform, 4, x, sp[0]->s_vec, sp[2]->s_vec, sp[0]->s_n);
}

static void benchnull_bang(t_benchnull *x) { (void)x; }

static void benchnull_int(t_benchnull *x, t_int32 n) { x->value = (float)n; }

static void benchnull_float(t_benchnull *x, double v) { x->value = (float)v; }

static void *benchnull_new(t_symbol *s, short argc, t_atom *argv) {
    (void)s;
    (void)argc;
    (void)argv;
    t_benchnull *x = (t_benchnull *)newobject(benchnull_class);
    if (!x) return NULL;
    z_dsp_setup(&x->x_obj, 2);
    outlet_new(x, "signal");
    x->value = 0.0f;
    return x;
}

static void benchnull_free(t_benchnull *x) {
    notify_free(x);
    z_dsp_free(&x->x_obj);
}

__attribute__((visibility("default"))) int main(void) {
    setup(&benchnull_class, (method)benchnull_new, (method)benchnull_free, sizeof(t_benchnull), 0, A_GIMME, 0);
    addbang((method)benchnull_bang);
    addint((method)benchnull_int);
    addfloat((method)benchnull_float);
    addmess((method)benchnull_dsp, "dsp", A_CANT, 0);
    z_add_signalmethod();
    return 0;
}
