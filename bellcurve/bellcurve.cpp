/* kv.bellcurve -- a list of count values sampled from a Gaussian curve:
 *
 *   element i = floor + (peak - floor) * exp(-(i - centre)^2 / (2 sd^2)),
 *   i = 0 .. count - 1
 *
 * so the list rests at the floor value far from the centre and reaches the
 * peak at list position centre (fractional, negative or past the end are
 * all fine); sd is measured in list positions.
 *
 * Inlets: 0 floor value (a number also sends the list), 1 peak value,
 * 2 centre, 3 standard deviation (numbers there send only while "allbang"
 * is on). A bang at any inlet sends the list; "set" at any inlet stores
 * without sending.
 * Outlet: 0 the list, all integers or all floats as the creation
 * arguments decide.
 *
 * Creation arguments: floor peak centre sd count (defaults 0 255 128 11
 * 256). A float among the first three makes the output float. The count
 * is at most 256; sd at least 0.1 except through "set".
 */
#include <math.h>

#include "ext.h"
#include "listframe.h"

typedef struct bellcurve {
    t_object ob;                     /* the host's object header */
    t_atom out_atoms[LISTFRAME_MAX]; /* the output list, atom i = element i */
    float centre;                    /* list position of the peak */
    float std_dev;                   /* list positions; >= 0.1 except through "set" */
    float floor_value;               /* value far from the centre */
    float peak_value;                /* value at the centre */
    t_int32 count;                   /* elements, 0 .. 256, fixed at creation */
    short out_type;                  /* A_LONG or A_FLOAT, fixed at creation */
    short allbang;                   /* non-zero: numbers at inlets 1 to 3 send too */
    t_int32 inlet_number;            /* inlet of the current message, written by the proxies */
    void *outlet;                    /* the list */
} t_bellcurve;

static t_class *bellcurve_class;

/* The parameter of inlet n. */
static float *bellcurve_param(t_bellcurve *x, long n)
{
    switch (n) {
    case 0: return &x->floor_value;
    case 1: return &x->peak_value;
    case 2: return &x->centre;
    default: return &x->std_dev;
    }
}

static const listframe_class<t_bellcurve> bellcurve_frame = {
    "kv.bellcurve",
    4,
    3,
    {0.0f, 255.0f, 128.0f, 11.0f},
    {-INFINITY, -INFINITY, -INFINITY, 0.1f},
    256,
    {"Floor value (int/float)", "Peak value (int/float)", "Centre value (int/float)",
     "Standard deviation (int/float)"},
    "Gaussian curve (list)",
    bellcurve_param,
};

/* exp(-d / w) for d = (i - centre)^2 and w = 2 sd^2. With w = 0 (sd 0, or
 * so small that w underflows) this is the curve's limit: 1 exactly on the
 * centre, 0 everywhere else, and never 0 / 0. An infinite centre is far
 * from every element even when w is infinite too: 0, never inf / inf. */
static double bellcurve_shape(double d, float w)
{
    if (w == 0.0f)
        return d == 0.0 ? 1.0 : 0.0;
    if (isinf(d) && isinf(w))
        return 0.0;
    return exp(-d / (double)w);
}

static void bellcurve_bang(t_bellcurve *x)
{
    float w = (float)(2.0 * pow((double)x->std_dev, 2.0));
    float r = x->peak_value - x->floor_value;
    t_int32 i;

    for (i = 0; i < x->count; i++) {
        double d = pow((double)i - (double)x->centre, 2.0);
        double e = bellcurve_shape(d, w);
        double v = e * (double)r + (double)x->floor_value;

        /* r overflows a float when peak and floor lie far apart, and an
         * infinite end leaves inf - inf: the same element in double */
        if (!isfinite(v))
            v = listframe_between(x->floor_value, x->peak_value, e);
        listframe_store(&x->out_atoms[i], x->out_type, v);
    }
    listframe_send(x);
}

static void bellcurve_int(t_bellcurve *x, t_int32 n)
{
    if (listframe_int(x, &bellcurve_frame, n))
        bellcurve_bang(x);
}

static void bellcurve_float(t_bellcurve *x, double f)
{
    if (listframe_float(x, &bellcurve_frame, f))
        bellcurve_bang(x);
}

static void bellcurve_set(t_bellcurve *x, t_symbol *s, short argc, t_atom *argv)
{
    (void)s;
    listframe_set(x, &bellcurve_frame, argc, argv);
}

static void bellcurve_allbang(t_bellcurve *x, t_int32 n)
{
    listframe_allbang(x, n);
}

static void bellcurve_assist(t_bellcurve *x, void *box, long kind, long index, char *text)
{
    (void)x;
    (void)box;
    listframe_assist(&bellcurve_frame, kind, index, text);
}

static void *bellcurve_new(t_symbol *s, short argc, t_atom *argv)
{
    (void)s;
    return listframe_new(bellcurve_class, &bellcurve_frame, argc, argv);
}

/* The proxy inlets belong to the host, which frees them with the instance. */
static void bellcurve_free(t_bellcurve *x)
{
    (void)x;
}

__attribute__((visibility("default"))) int main(void)
{
    setup(&bellcurve_class, (method)bellcurve_new, (method)bellcurve_free,
          (long)sizeof(t_bellcurve), (method)0, A_GIMME, 0);
    addbang((method)bellcurve_bang);
    addint((method)bellcurve_int);
    addfloat((method)bellcurve_float);
    addmess((method)bellcurve_set, "set", A_GIMME, 0);
    addmess((method)bellcurve_allbang, "allbang", A_LONG, 0);
    addmess((method)bellcurve_assist, "assist", A_CANT, 0);
    finder_addclass("Lists", "kv.bellcurve");
    post("kv.bellcurve: Gaussian curve lists, kv list generators for Linux");
    return 0;
}
