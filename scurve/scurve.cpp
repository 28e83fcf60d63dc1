/* kv.scurve -- a list of count values sampled from a scaled hyperbolic
 * tangent:
 *
 *   element i = m + h * tanh(ln 3 * (i - centre) / width),
 *   m = (low + high) / 2, h = (high - low) / 2, i = 0 .. count - 1
 *
 * The curve runs from the low limit far left of the centre to the high
 * limit far right of it and passes m at list position centre. Since
 * tanh(ln 3 / 2) = 1/2, it stands at 25% of the way at centre - width/2 and
 * at 75% at centre + width/2. A negative width, or high below low, turns
 * the curve downward; a zero width is the step from low to high, with m on
 * the centre.
 *
 * Inlets: 0 low limit (a number also sends the list), 1 high limit,
 * 2 centre, 3 width (numbers there send only while "allbang" is on). A bang
 * at any inlet sends the list; "set" at any inlet stores without sending.
 * Outlet: 0 the list, all integers or all floats as the creation
 * arguments decide.
 *
 * Creation arguments: low high centre width count (defaults 0 255 128 11
 * 256). A float among the first three makes the output float. The count
 * is at most 256; the width has no limit.
 */
#include <math.h>

#include "ext.h"
#include "listframe.h"

typedef struct scurve {
    t_object ob;                     /* the host's object header */
    t_atom out_atoms[LISTFRAME_MAX]; /* the output list, atom i = element i */
    float centre;                    /* list position of the midpoint */
    float width;                     /* 25% to 75% distance in list positions, any value */
    float low_limit;                 /* value far left of the centre */
    float high_limit;                /* value far right of the centre */
    t_int32 count;                   /* elements, 0 .. 256, fixed at creation */
    short out_type;                  /* A_LONG or A_FLOAT, fixed at creation */
    short allbang;                   /* non-zero: numbers at inlets 1 to 3 send too */
    t_int32 inlet_number;            /* inlet of the current message, written by the proxies */
    void *outlet;                    /* the list */
} t_scurve;

static t_class *scurve_class;

/* The parameter of inlet n. */
static float *scurve_param(t_scurve *x, long n)
{
    switch (n) {
    case 0: return &x->low_limit;
    case 1: return &x->high_limit;
    case 2: return &x->centre;
    default: return &x->width;
    }
}

static const listframe_class<t_scurve> scurve_frame = {
    "kv.scurve",
    4,
    3,
    {0.0f, 255.0f, 128.0f, 11.0f},
    {-INFINITY, -INFINITY, -INFINITY, -INFINITY},
    256,
    {"Low limit (int/float)", "High limit (int/float)", "Centre value (int/float)",
     "25-75% Width (int/float)"},
    "Hyperbolic tangential curve (list)",
    scurve_param,
};

/* k = ln 3 / width as a 32-bit float. A zero width of either sign gives
 * +inf, the rising step, instead of a division by zero. */
static float scurve_k(float width)
{
    if (width == 0.0f)
        return INFINITY;
    return (float)(log(3.0) / (double)width);
}

/* tanh(d k) for d = i - centre. tanh(0 * k) = 0, written out so that an
 * infinite k gives m on the centre rather than tanh(0 * inf); an infinite
 * centre is far from every element even when the width is infinite too
 * (k = 0): the far limit on that side, never tanh(inf * 0). */
static double scurve_shape(double d, float k)
{
    if (d == 0.0)
        return 0.0;
    if (isinf(d) && k == 0.0f)
        return copysign(1.0, d) * copysign(1.0, (double)k);
    return tanh(d * (double)k);
}

/* m + h t in double, which no pair of finite limits overflows; with an
 * infinite limit the curve's position between the two, (1 + t) / 2. */
static double scurve_wide(float low, float high, double t)
{
    if (isinf(low) || isinf(high))
        return listframe_between(low, high, 0.5 + 0.5 * t);
    return ((double)high + (double)low) * 0.5 + ((double)high - (double)low) * 0.5 * t;
}

static void scurve_bang(t_scurve *x)
{
    float k = scurve_k(x->width);
    float h = x->high_limit - x->low_limit;
    float m = (float)(((double)x->high_limit + (double)x->low_limit) * 0.5);
    t_int32 i;

    h = h * 0.5f;
    for (i = 0; i < x->count; i++) {
        double t = scurve_shape((double)i - (double)x->centre, k);
        double v = t * (double)h + (double)m;

        /* h overflows a float when the limits lie far apart, and an
         * infinite limit leaves inf - inf: the same element in double */
        if (!isfinite(v))
            v = scurve_wide(x->low_limit, x->high_limit, t);
        listframe_store(&x->out_atoms[i], x->out_type, v);
    }
    listframe_send(x);
}

static void scurve_int(t_scurve *x, t_int32 n)
{
    if (listframe_int(x, &scurve_frame, n))
        scurve_bang(x);
}

static void scurve_float(t_scurve *x, double f)
{
    if (listframe_float(x, &scurve_frame, f))
        scurve_bang(x);
}

static void scurve_set(t_scurve *x, t_symbol *s, short argc, t_atom *argv)
{
    (void)s;
    listframe_set(x, &scurve_frame, argc, argv);
}

static void scurve_allbang(t_scurve *x, t_int32 n)
{
    listframe_allbang(x, n);
}

static void scurve_assist(t_scurve *x, void *box, long kind, long index, char *text)
{
    (void)x;
    (void)box;
    listframe_assist(&scurve_frame, kind, index, text);
}

static void *scurve_new(t_symbol *s, short argc, t_atom *argv)
{
    (void)s;
    return listframe_new(scurve_class, &scurve_frame, argc, argv);
}

/* The proxy inlets belong to the host, which frees them with the instance. */
static void scurve_free(t_scurve *x)
{
    (void)x;
}

__attribute__((visibility("default"))) int main(void)
{
    setup(&scurve_class, (method)scurve_new, (method)scurve_free, (long)sizeof(t_scurve),
          (method)0, A_GIMME, 0);
    addbang((method)scurve_bang);
    addint((method)scurve_int);
    addfloat((method)scurve_float);
    addmess((method)scurve_set, "set", A_GIMME, 0);
    addmess((method)scurve_allbang, "allbang", A_LONG, 0);
    addmess((method)scurve_assist, "assist", A_CANT, 0);
    finder_addclass("Lists", "kv.scurve");
    post("kv.scurve: hyperbolic tangent lists, kv list generators for Linux");
    return 0;
}
