/* kv.rampcurve -- a list of count values running in equal steps from a
 * start value to an end value, both included:
 *
 *   element i = start + i * (end - start) / (count - 1), i = 0 .. count - 1
 *
 * built by adding the step to a running double, so the last element is
 * the end value as far as the repeated additions reach it. A count of 1
 * gives the start value alone.
 *
 * Inlets: 0 start value (a number also sends the list), 1 end value (a
 * number there sends only while "allbang" is on). A bang at either inlet
 * sends the list; "set" at either inlet stores without sending.
 * Outlet: 0 the list, all integers or all floats as the creation
 * arguments decide.
 *
 * Creation arguments: start end count (defaults 0 255 256). A float among
 * the first two makes the output float. The count is at most 256.
 */
#include <math.h>

#include "ext.h"
#include "listframe.h"

typedef struct rampcurve {
    t_object ob;                     /* the host's object header */
    t_atom out_atoms[LISTFRAME_MAX]; /* the output list, atom i = element i */
    float start_value;               /* element 0 */
    float end_value;                 /* element count - 1 */
    t_int32 count;                   /* elements, 0 .. 256, fixed at creation */
    short out_type;                  /* A_LONG or A_FLOAT, fixed at creation */
    short allbang;                   /* non-zero: a number at inlet 1 sends too */
    t_int32 inlet_number;            /* inlet of the current message, written by the proxy */
    void *outlet;                    /* the list */
} t_rampcurve;

static t_class *rampcurve_class;

/* The parameter of inlet n. */
static float *rampcurve_param(t_rampcurve *x, long n)
{
    return n == 0 ? &x->start_value : &x->end_value;
}

static const listframe_class<t_rampcurve> rampcurve_frame = {
    "kv.rampcurve",
    2,
    2,
    {0.0f, 255.0f},
    {-INFINITY, -INFINITY},
    256,
    {"Start value (int/float)", "End value (int/float)"},
    "line (list)",
    rampcurve_param,
};

static void rampcurve_bang(t_rampcurve *x)
{
    double a = (double)x->start_value;
    double s = 0.0; /* unused below two elements, where (count - 1) would be 0 */
    t_int32 i;

    if (x->count > 1)
        s = ((double)x->end_value - (double)x->start_value) / (double)(x->count - 1);
    for (i = 0; i < x->count; i++) {
        /* no pair of finite ends takes the running value out of the
         * double range; an infinite end leaves inf - inf, and the element
         * is then the ramp's limit there. Element 0 is the start value
         * itself, whatever the end holds. */
        double v = a;

        if (!isfinite(v) && i > 0)
            v = listframe_between(x->start_value, x->end_value, (double)i / (double)(x->count - 1));
        listframe_store(&x->out_atoms[i], x->out_type, v);
        a = a + s;
    }
    listframe_send(x);
}

static void rampcurve_int(t_rampcurve *x, t_int32 n)
{
    if (listframe_int(x, &rampcurve_frame, n))
        rampcurve_bang(x);
}

static void rampcurve_float(t_rampcurve *x, double f)
{
    if (listframe_float(x, &rampcurve_frame, f))
        rampcurve_bang(x);
}

static void rampcurve_set(t_rampcurve *x, t_symbol *s, short argc, t_atom *argv)
{
    (void)s;
    listframe_set(x, &rampcurve_frame, argc, argv);
}

static void rampcurve_allbang(t_rampcurve *x, t_int32 n)
{
    listframe_allbang(x, n);
}

static void rampcurve_assist(t_rampcurve *x, void *box, long kind, long index, char *text)
{
    (void)x;
    (void)box;
    listframe_assist(&rampcurve_frame, kind, index, text);
}

static void *rampcurve_new(t_symbol *s, short argc, t_atom *argv)
{
    (void)s;
    return listframe_new(rampcurve_class, &rampcurve_frame, argc, argv);
}

/* The proxy inlet belongs to the host, which frees it with the instance. */
static void rampcurve_free(t_rampcurve *x)
{
    (void)x;
}

__attribute__((visibility("default"))) int main(void)
{
    setup(&rampcurve_class, (method)rampcurve_new, (method)rampcurve_free,
          (long)sizeof(t_rampcurve), (method)0, A_GIMME, 0);
    addbang((method)rampcurve_bang);
    addint((method)rampcurve_int);
    addfloat((method)rampcurve_float);
    addmess((method)rampcurve_set, "set", A_GIMME, 0);
    addmess((method)rampcurve_allbang, "allbang", A_LONG, 0);
    addmess((method)rampcurve_assist, "assist", A_CANT, 0);
    finder_addclass("Lists", "kv.rampcurve");
    post("kv.rampcurve: linear ramp lists, kv list generators for Linux");
    return 0;
}
